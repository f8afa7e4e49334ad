// The QoS bridge: the one object through which the network kit talks to the QoS engine. It
// owns one engine handle, turns stream parameters, media packets, RTP, RTCP and server
// notifications into engine calls, and turns the engine's callbacks into QosCallback calls
// (events, outgoing RTP and RTCP, received media, statistics, notifications for the server,
// network-change modes).
//
// Threads: every QosInterface operation runs on the QoS plugin's thread. The engine calls the
// registered callbacks from its own threads at any time; they read the track maps under
// `mutex_`, copy what they need and call out without it. The RTP cache and the lookups of the
// packet paths belong to the plugin thread alone.
#ifndef NETSDK_QOS_QIVRTC_QOS_QIVRTC_QOS_H_
#define NETSDK_QOS_QIVRTC_QOS_QIVRTC_QOS_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/qos_msg_params.h"
#include "netsdk/common/stream_param.h"
#include "netsdk/qos/qivrtc_qos/qos_interface.h"
#include "netsdk/qos/qivrtc_qos/zamo_api_table.h"

namespace qivnet {

// Media types of a track.
constexpr int kQosMediaAudio = 1;
constexpr int kQosMediaVideo = 2;

// A running count and its value at the last statistics report. Updated from several threads.
struct QosCounter {
  QosCounter() = default;
  QosCounter(const QosCounter& other) { *this = other; }
  QosCounter& operator=(const QosCounter& other) {
    value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
    reported.store(other.reported.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  void Add(int64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
  int64_t Get() const { return value.load(std::memory_order_relaxed); }
  // The growth since the last report; remembers the current value as reported.
  int64_t TakeGrowth() {
    int64_t now = Get();
    return now - reported.exchange(now, std::memory_order_relaxed);
  }

  std::atomic<int64_t> value{0};
  std::atomic<int64_t> reported{0};
};

// The bridge's record of one publish or receive track. The two track maps hold separate
// copies, so the counters of each copy count independently: the by-SSRC copy counts RTP,
// RTCP, pulls and the frames handed in by SSRC, the by-label copy the frames handed in by
// stream id and label.
struct QosTrack {
  std::string url;
  uint32_t ssrc = 0;
  int media_type = 0;  // kQosMediaAudio or kQosMediaVideo
  // Receive audio tracks only; shared by both copies and by a decode in progress.
  std::shared_ptr<AudioDecoder> decoder;
  uint8_t is_pub = 0;
  int sample_rate = 0;
  int channels = 0;
  uint8_t pt = 0;  // the main payload type of the engine record
  int stream_id = 0;
  std::string track_label;  // the engine's msid
  int codec = 0;
  uint64_t bitrate = 0;
  int fps = 0;
  int width = 0;
  int height = 0;
  SsrcParam ssrc_param;
  uint8_t ltr = 0;
  uint8_t scc = 0;
  uint8_t rcc = 0;
  uint32_t sample_count = 0;  // added to encoded audio timestamps
  uint32_t last_audio_time = 0;
  uint8_t active = 1;  // 0 while a republish has suspended the publish track
  uint32_t last_rtp_timestamp = 0;
  int last_rtp_sequence = 0;
  int min_bitrate = 0;  // video: the engine's min_bw

  QosCounter rtp_recv_packets;
  QosCounter rtp_recv_bytes;
  QosCounter rtcp_recv_packets;
  QosCounter rtcp_recv_bytes;
  QosCounter rtp_sent_packets;
  QosCounter rtp_sent_bytes;
  QosCounter frames_in;
  QosCounter frames_pulled;
  QosCounter empty_pulls;
};

class QivrtcQos : public QosInterface {
 public:
  // `gray_config`: the network engine's configuration map; `option` is kept, not used.
  // `zamo`: the engine's functions (tests pass stand-ins).
  QivrtcQos(const OptionMap& gray_config, int32_t option, const ZamoApiTable& zamo = {});
  ~QivrtcQos() override;
  QivrtcQos(const QivrtcQos&) = delete;
  QivrtcQos& operator=(const QivrtcQos&) = delete;

  void SetAudioDecoderFactory(AudioDecoderFactory* factory) override;

  void AddReceiveStream(const StreamRequestMsg& msg, const std::string& tag) override;
  void AddSendStream(const StreamRequestMsg& msg, const std::string& tag) override;
  void UpdateReceiveStream(const StreamUpdateMsg& msg, const std::string& tag) override;
  void UpdateSendStream(const StreamUpdateMsg& msg, const std::string& tag) override;
  void RemoveReceiveStream(const std::string& url, const std::string& tag) override;
  void RemoveSendStream(const std::string& url, const std::string& tag) override;

  void AddVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, uint32_t ssrc) override;
  void AddAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, uint32_t ssrc) override;
  void AddVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, int32_t stream_id,
                      const std::string& track_label) override;
  void AddAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, int32_t stream_id,
                      const std::string& track_label) override;
  void AddRtp(avbase::ReferCountedObject<RtpPacket>* packet) override;
  void OnReceivedNotify(QosMsgParamBase* param) override;
  void AddRtcp(avbase::ReferCountedObject<avbase::Buffer>* buffer) override;
  void Process() override;
  avbase::ReferCountedObject<AudioPacket>* PullAudioPacket(uint32_t ssrc) override;
  avbase::ReferCountedObject<VideoPacket>* PullVideoPacket(uint32_t ssrc) override;
  void AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result) override;

  void SetQosConfig(const QosConfig& config) override;
  void SetUserConfig(UserConfig config) override;
  void OnUserEvent(uint32_t type, void* value) override;
  void SetPerfConfig(uint64_t value) override;
  void Reset() override;

  // Reads the gray configuration again and hands it to the engine.
  void UpdateZamo();

  // For tests and diagnostics, plugin thread.
  const QosConfig& qos_config() const { return config_; }
  size_t TrackCount();
  // A copy of the track; false when unknown.
  bool GetTrack(uint32_t ssrc, QosTrack* out);
  bool GetTrackByLabel(int32_t stream_id, const std::string& track_label, QosTrack* out);
  // Cached RTP packets of `ssrc`.
  size_t CachedRtpCount(uint32_t ssrc) const;

  // The engine callbacks, registered with the bridge as `user`; any engine thread. The
  // network-change callback returns 0, or -1 for bad input or net change disabled.
  static void OnAudioStrategyCb(void* user, uint32_t ssrc, const zamo_audio_strategy_t* result);
  static void OnVideoStatusStrategyCb(void* user, uint32_t ssrc,
                                      const rtcore_qos::UpdateStatusResult* result);
  static void OnVideoEventStrategyCb(void* user, uint32_t ssrc,
                                     const rtcore_qos::UpdateEventResult* result);
  static void OnQosEventCb(void* user, uint32_t ssrc, network_event_t* event);
  static void OnNotifyCb(void* user, const zamo_outgoing_notify* notify);
  static void OnSendRtpCb(void* user, const uint8_t* packet, size_t length,
                          const zamo_rtp_info* info, uint16_t packet_id);
  static void OnSendRtcpCb(void* user, const uint8_t* packet, size_t length);
  static int OnAudioDecodeCb(void* user, uint32_t ssrc, const zamo_audio_decode_input* input,
                             zamo_audio_decode_output* output);
  static int OnNetChangeCb(void* user, int32_t mode);

  // The url up to, not including, its first '?'.
  static std::string TrimUrlQuery(const std::string& url);

 private:
  using TrackKey = std::pair<int32_t, std::string>;  // (stream id, track label)
  using CachedRtp = std::pair<int64_t, avbase::ReferCountedObject<RtpPacket>*>;  // (ms, ref)

  // Gray configuration into the record and the packed switch word.
  void ReadGrayConfig(GrayConfig* record, uint32_t* switches) const;
  void RegisterCallbacks();

  // Streams and profiles.
  bool GenerateQosSubProfile(const StreamParam& param, const std::string& tag,
                             const RtpExtensionList& audio_exts, const RtpExtensionList& video_exts,
                             std::vector<zamo_sub_stream_t>* records,
                             std::vector<QosTrack>* tracks);
  bool GenerateQosPubProfile(const StreamParam& param, const std::string& tag,
                             const RtpExtensionList& audio_exts, const RtpExtensionList& video_exts,
                             std::vector<zamo_pub_stream_t>* records,
                             std::vector<QosTrack>* tracks);
  // What both do: one record per audio track, then per video track (zamo_pub_stream_t for a
  // publish, zamo_sub_stream_t for a subscription); tracks without an SSRC are logged and
  // skipped.
  template <class Record>
  bool GenerateQosProfile(const StreamParam& param, const std::string& tag,
                          const RtpExtensionList& audio_exts, const RtpExtensionList& video_exts,
                          std::vector<Record>* records, std::vector<QosTrack>* tracks);
  QosTrack GetQosTrack(const AudioTrackParam& track, const std::string& url, int32_t stream_id,
                       bool is_pub);
  QosTrack GetVideoQosTrack(const VideoTrackParam& track, const std::string& url, int32_t stream_id,
                            bool is_pub);
  // Fill `record` (zeroed first) from the track; stores the chosen payload type in track->pt.
  void GetQosPubProfile(QosTrack* track, const RtpExtensionList& exts, zamo_pub_stream_t* record);
  void GetQosSubProfile(QosTrack* track, const RtpExtensionList& exts, zamo_sub_stream_t* record);
  void InsertTracks(const std::vector<QosTrack>& tracks);
  void UpdateProtocolData(QosTrack* stored, const QosTrack& track);
  // Deletes the track from the engine (and releases a receive track's decoder).
  void RemoveTrackFromEngine(const QosTrack& track);
  // Drops the decoder of both stored copies of the track.
  void ReleaseDecoder(const QosTrack& track);
  void EraseTrack(uint32_t ssrc);
  void RemoveStream(const std::string& url, const std::string& tag, bool is_pub);
  void DropCachedRtp(uint32_t ssrc);

  // Media paths (plugin thread).
  void ProcessCachedRtpPackets(const std::string& tag);
  void RemoveAgeingRtpPackets();
  void CacheRtp(uint32_t ssrc, avbase::ReferCountedObject<RtpPacket>* packet);
  // The publish paths shared by the SSRC and label lookups.
  void SendVideoFrame(QosTrack* track, const VideoPacket& packet);
  void SendAudioFrame(QosTrack* track, const AudioPacket& packet, bool by_ssrc);
  // Process's pulls for the receive tracks whose media the host does not read itself.
  void PullReceivedMedia();

  // Server notifications and statistics.
  void OnReceivedNotifyUpstream(const QosMsgParamUpStream& record);
  void OnReceivedNotifyDownstreamInfo(const QosMsgParamDownStream& record);
  void OnReceivedNotifyModifycodec(const QosMsgParamModifyCodec& record);
  void OnReceivedNotifyVideosubstream(const QosMsgParamSubInfo& record);
  void ReportStats(const zamo_status_t& status);
  void GetTrackRunningStats(NetStats* event);

  // Fills the event's common fields from the track; false for an unknown SSRC.
  bool FillEventFromTrack(uint32_t ssrc, NetEventBase* event);

  // Receiver feedback for publish streams: a received RTCP compound's reports on publish
  // tracks (mutex_ held), and Process's check for streams whose server stopped reporting.
  void NoteFeedback(const uint8_t* bytes, uint32_t size);
  void CheckFeedback();

  const ZamoApiTable zamo_;
  const OptionMap gray_config_;
  QosConfig config_;
  std::atomic<int32_t> enable_netchange_{1};  // config_'s copy for the engine's threads
  zamo_handle_s* handle_ = nullptr;
  std::map<uint32_t, QosTrack> tracks_;           // guarded by mutex_ (structure)
  std::map<TrackKey, QosTrack> tracks_by_label_;  // guarded by mutex_ (structure)
  int64_t last_stats_time_ = 0;
  [[maybe_unused]] const int32_t option_;  // kept, not used
  std::map<uint32_t, std::list<CachedRtp>> rtp_cache_;  // plugin thread only
  // By publish stream id: when its server last reported on one of its tracks (ms), and
  // whether the silence since was reported. Guarded by mutex_.
  struct FeedbackWatch {
    int64_t last_ms = 0;
    bool reported = false;
  };
  std::map<int32_t, FeedbackWatch> feedback_;
  std::mutex mutex_;
};

}  // namespace qivnet

#endif  // NETSDK_QOS_QIVRTC_QOS_QIVRTC_QOS_H_
