// The sending half of one RTP stream (one media SSRC, optionally one RTX SSRC). The media
// senders number their packets here and hand them to SendToNetwork, which stamps the send-time
// extensions, keeps the packet in the history and announces it to the pacer, or sends it at
// once. When the pacer's turn comes (TimeToSendPacket, on the pacer thread) the packet is taken
// from the history, given its transport-wide number, reported to the congestion controller and
// handed to the transport; counters, bitrates and observers follow every sent packet.
//
// Three locks: the send lock (configuration, numbering, SSRCs, maps), the statistics lock
// (counters, rates, delays) and the resend-list lock, held for the whole of TimeToSendPacket.
// Order: resend-list lock, then send lock or statistics lock; the send lock is never held while
// another is taken. The transport, the pacer and the observers are called without the send
// lock; the statistics callback and the frame-count observer under the statistics lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/random.h"
#include "common/rtcore/rtc_base/windowed_rate.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/playout_delay_state.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_history.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_audio.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_video.h"

namespace rtc {
class Thread;
}
namespace rtcore {
class Clock;
class RateLimiter;
}  // namespace rtcore

namespace rtcore_qos {

struct EngineConfig;
namespace rtcp {
class ReportBlock;
}

// The numbering state of a stream, moved between modules when a stream is recreated.
struct RtpState {
  uint16_t sequence_number = 0;
  uint32_t start_timestamp = 0;
  uint32_t timestamp = 0;
  int64_t capture_time_ms = -1;
  int64_t last_timestamp_time_ms = -1;
  bool media_has_been_sent = false;
};

// What the RTP sender takes from its module's configuration; nothing is owned and every
// pointer may be null except `clock`.
struct RtpSenderConfig {
  bool audio = false;
  bool screen = false;
  rtcore::Clock* clock = nullptr;
  Transport* outgoing_transport = nullptr;
  TransportFeedbackObserver* transport_feedback_observer = nullptr;
  RtpPacketSender* paced_sender = nullptr;
  TransportSequenceNumberAllocator* transport_sequence_number_allocator = nullptr;
  SendBitrateObserver* send_bitrate_observer = nullptr;
  FrameCountObserver* send_frame_count_observer = nullptr;
  SendSideDelayObserver* send_side_delay_observer = nullptr;
  SendPacketObserver* send_packet_observer = nullptr;
  rtcore::RateLimiter* retransmission_rate_limiter = nullptr;
  OverheadObserver* overhead_observer = nullptr;
  int32_t fec_mode = 4;
  EngineConfig* shared_state = nullptr;
  const SendStreamSettings* stream_settings = nullptr;  // for the packet histories
  // Reed-Solomon coding of a video sender; null: a thread of the sender's own.
  rtc::Thread* fec_thread = nullptr;
};

class RTPSender {
 public:
  static constexpr size_t kDefaultMaxPacketSize = 1472;
  static constexpr size_t kHistoryPackets = 600;
  static constexpr size_t kMaxAudioResendList = 30;
  static constexpr int64_t kBitrateWindowMs = 1000;
  static constexpr int64_t kSendSideDelayWindowMs = 1000;
  static constexpr int kRtxModeRetransmitted = 0x1;
  static constexpr int kRtxModeRedundantPayloads = 0x2;
  static constexpr int kAudioPacketsLogged = 6;
  static constexpr size_t kMaxPaddingLength = 224;
  static constexpr int kRetransmissionPriority = 2;

  explicit RTPSender(const RtpSenderConfig& config);
  ~RTPSender();
  RTPSender(const RTPSender&) = delete;
  RTPSender& operator=(const RTPSender&) = delete;

  // Header extensions: 0 or -1.
  int32_t RegisterRtpHeaderExtension(RTPExtensionType type, uint8_t id);
  bool IsRtpHeaderExtensionRegistered(RTPExtensionType type);
  int32_t DeregisterRtpHeaderExtension(RTPExtensionType type);

  void SetMaxRtpPacketSize(size_t max_packet_size);
  size_t MaxRtpPacketSize() const { return max_packet_size_; }

  void SetRtxStatus(int mode);
  int RtxStatus();
  void SetRtxSsrc(uint32_t ssrc);
  uint32_t RtxSsrc();  // 0 when unset
  void SetRtxPayloadType(int rtx_payload_type, int associated_payload_type);

  void SetSendingMediaStatus(bool enabled);
  bool SendingMedia();

  // A new SSRC restarts the numbering at 0 unless a sequence number was forced.
  void SetSSRC(uint32_t ssrc);
  uint32_t SSRC();
  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  void SetTimestampOffset(uint32_t timestamp);
  uint32_t TimestampOffset();
  void SetSequenceNumber(uint16_t sequence_number);  // forces it
  uint16_t SequenceNumber();
  void SetRtpState(const RtpState& state);  // forces the sequence number
  RtpState GetRtpState();
  void SetRtxRtpState(const RtpState& state);
  RtpState GetRtxRtpState();

  void SetStorePacketsStatus(bool enable, uint16_t number_to_store);
  bool StorePackets() const;
  size_t StoredPacketCapacity() const;
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback);
  StreamDataCountersCallback* GetRtpStatisticsCallback();
  int32_t FecMode() const { return fec_mode_; }

  // Payload types: 0 or -1.
  int32_t RegisterPayload(const std::string& name, int8_t payload_type, uint32_t frequency,
                          size_t channels, uint32_t rate);
  int32_t DeRegisterSendPayload(int8_t payload_type);
  int8_t SendPayloadType();

  // One encoded frame; false for an unknown payload type or a frame the media sender refuses.
  bool SendOutgoingData(int frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                        int64_t capture_time_ms, const uint8_t* payload, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation,
                        const RtpVideoHeaderRecord* video_header, uint32_t* transport_frame_id_out);

  // Forwarders to the video sender (nothing, false or -1 for an audio sender).
  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type);
  void SetRsfecConfig(int red_payload_type, int rsfec_payload_type);
  bool SetFecParameters(const FecProtectionParams& delta_params,
                        const FecProtectionParams& key_params);
  int SelectiveRetransmissions();
  int SetSelectiveRetransmissions(int settings);
  std::optional<uint32_t> FlexfecSsrc() const;
  uint32_t VideoBitrateSent();
  uint32_t FecOverheadRate();
  bool IsHardwareEncoder();
  RTPSenderVideo* video_sender() { return video_.get(); }

  // Forwarders to the audio sender (-1 for a video sender).
  int32_t SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level);
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetAudioRankingLevel(uint8_t level, float score);
  RTPSenderAudio* audio_sender() { return audio_.get(); }

  // Packets of the media senders.
  std::unique_ptr<RtpPacketToSend> AllocatePacket();
  // False while not sending media.
  bool AssignSequenceNumber(RtpPacketToSend* packet);
  // Returns the current number and advances it by `count`.
  uint16_t AllocateSequenceNumber(uint16_t count);
  uint16_t AllocateRealSequenceNumber(uint16_t count);
  // `storage` kAllowRetransmission keeps the packet for retransmission. The extended form also
  // records the frame type (1 or 2 audio, 3 key, 4 delta) and routes screen content.
  bool SendToNetwork(std::unique_ptr<RtpPacketToSend> packet, StorageType storage, int priority);
  bool SendToNetwork(std::unique_ptr<RtpPacketToSend> packet, StorageType storage, int priority,
                     int frame_type, bool is_screen);
  size_t RtpHeaderLength();

  // Pacer thread: true also when there was nothing to send.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacedPacketInfo& pacing_info);
  // A copy of an audio packet queued in the pacer as a retransmission (at most 30, oldest
  // dropped first); the pacer's turn sends it from here.
  void AddToAudioResendList(std::unique_ptr<RtpPacketToSend> packet);

  // Retransmission (RTCP thread). Resends what the history still holds of `sequence_numbers`,
  // through the pacer with priority 2 and under the retransmission rate limiter; `avg_rtt_ms`
  // is the module's RTT. Audio packets may go out several times.
  void OnReceivedNACK(const std::vector<uint16_t>& sequence_numbers, int64_t avg_rtt_ms);
  // The packet size, or -1 when the rate limiter or the transport refused it.
  int32_t ReSendPacket(std::unique_ptr<RtpPacketToSend> packet, int64_t min_resend_time_ms,
                       uint64_t nack_count);
  // Pacer thread: the pacer dropped the queued resend on purpose, so the next NACK for the
  // packet is answered.
  void OnRetransmissionDropped(uint16_t sequence_number);

  // Padding (pacer thread): stored packets first, then padding-only packets. Each returns the
  // bytes sent (payload and padding).
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info);
  size_t TrySendRedundantPayloads(size_t bytes, const PacedPacketInfo& pacing_info);
  size_t TrySendBestFittingPayloads(size_t bytes, const PacedPacketInfo& pacing_info);
  size_t SendPadData(size_t bytes, const PacedPacketInfo& pacing_info);

  // True once after the pacer cleaned queued video (or the history saw a stale NACK); the RTCP
  // receiver then asks the encoder for a long-term-reference recovery.
  bool TakeLtrRecoveryRequest();

  void OnReceivedRtcpReportBlocks(const std::vector<rtcp::ReportBlock>& report_blocks);
  void OnPacketArrive(const std::vector<ArrivedPacket>& packets);
  void ProcessBitrate();

  uint32_t BitrateSent();
  uint32_t PaddingBitrateSent();
  uint32_t NackOverheadRate();
  void GetDataCounters(StreamDataCounters* rtp_counters, StreamDataCounters* rtx_counters);

 private:
  // Pacer queue control before a video packet or a retransmission enters the pacer.
  void DropVideoFrameIfNeed();
  // When the video queue's level reaches 0 at the pace it fell over the last sample period; the
  // largest int64_t while it stood or rose.
  int64_t VideoQueueEmptiesAtMs(int64_t now_ms, int64_t level_ms);
  void DropPacedTemporalLayers(bool is_screen);
  void CleanPacedBufferOnKeyFrame(bool is_screen);
  AudioRedSender::PacketList GetPacketsForResend(const std::vector<uint16_t>& sequence_numbers,
                                                 int64_t min_resend_time_ms);
  // Resends every packet `times` times over; failures of a single round are counted and
  // warned about at most once a minute.
  void ResendCollected(const AudioRedSender::PacketList& packets, int64_t min_resend_time_ms,
                       uint64_t nack_count, int times, bool count_failures);
  // The padding-only packet of one SendPadData round; null when none can be sent now.
  std::unique_ptr<RtpPacketToSend> BuildPaddingPacket(int64_t now_ms, bool* ssrc_unset);

  bool SendToNetworkInternal(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                             int priority, bool extended, bool is_screen);
  bool PrepareAndSendPacket(std::unique_ptr<RtpPacketToSend> packet, bool send_over_rtx,
                            bool is_retransmit, const PacedPacketInfo& pacing_info,
                            bool is_padding);
  std::unique_ptr<RtpPacketToSend> BuildRtxPacket(const RtpPacketToSend& packet);
  void StampSendTimes(RtpPacketToSend* packet, int64_t now_ms, bool only_with_capture_time);
  bool UpdateTransportSequenceNumber(RtpPacketToSend* packet, int* packet_id);
  void AddPacketToTransportFeedback(uint16_t packet_id, const RtpPacketToSend& packet,
                                    const PacedPacketInfo& pacing_info);
  bool SendPacketToNetwork(const RtpPacketToSend& packet, PacketOptions options);
  void UpdateRtpOverhead(const RtpPacketToSend& packet);
  void UpdateRtpStats(const RtpPacketToSend& packet, bool is_rtx, bool is_retransmit,
                      bool is_padding);
  void UpdateDelayStatistics(int64_t capture_time_ms, int64_t now_ms);
  void ReportSentPacketId(int packet_id, int64_t capture_time_ms);
  bool IsFecPacket(const RtpPacketToSend& packet) const;
  int32_t CheckPayloadType(int8_t payload_type, int* video_codec_type);

  rtcore::Clock* const clock_;
  const int64_t clock_delta_ms_;
  const bool audio_configured_;
  const bool screen_configured_;
  const int32_t fec_mode_;
  Transport* const transport_;
  TransportFeedbackObserver* const transport_feedback_observer_;
  RtpPacketSender* const paced_sender_;
  TransportSequenceNumberAllocator* const transport_sequence_number_allocator_;
  SendBitrateObserver* const bitrate_callback_;
  FrameCountObserver* const frame_count_observer_;
  SendSideDelayObserver* const send_side_delay_observer_;
  SendPacketObserver* const send_packet_observer_;
  rtcore::RateLimiter* const retransmission_rate_limiter_;
  OverheadObserver* const overhead_observer_;
  EngineConfig* const shared_state_;
  const SendStreamSettings default_stream_settings_;
  const bool send_side_bwe_with_overhead_;

  // One of the two, by the configuration's audio flag; made in the constructor body, once every
  // field it reads is set.
  std::unique_ptr<RTPSenderVideo> video_;
  std::unique_ptr<RTPSenderAudio> audio_;

  rtc::CriticalSection send_critsect_;
  rtcore::Random random_;
  bool sending_media_ = true;
  size_t max_packet_size_ = kDefaultMaxPacketSize;
  RtpHeaderExtensionMap rtp_header_extension_map_;
  PlayoutDelayState playout_delay_oracle_;
  RtpPacketHistory packet_history_;
  RtpPacketHistory flexfec_packet_history_;
  uint32_t timestamp_offset_;
  bool sequence_number_forced_ = false;
  uint16_t sequence_number_ = 0;
  uint16_t sequence_number_rtx_ = 0;
  uint16_t real_sequence_number_ = 0;
  std::optional<uint32_t> ssrc_;
  uint32_t last_rtp_timestamp_ = 0;
  int64_t capture_time_ms_ = 0;
  int64_t last_timestamp_time_ms_ = 0;
  bool media_has_been_sent_ = false;
  bool last_packet_marker_bit_ = false;
  std::vector<uint32_t> csrcs_;
  int8_t payload_type_ = -1;
  std::map<int8_t, std::unique_ptr<RtpPayloadRecord>> payload_type_map_;
  bool is_hardware_encoder_ = false;
  int rtx_ = 0;
  std::optional<uint32_t> ssrc_rtx_;
  std::map<int8_t, int8_t> rtx_payload_type_map_;
  size_t transport_overhead_bytes_per_packet_ = 0;
  bool twcc_enabled_logged_ = false;
  int32_t audio_packets_logged_ = 0;
  int32_t video_key_packets_logged_ = 0;
  [[maybe_unused]] int64_t last_capture_time_sent_ms_ = -1;  // last "PacedSend" trace begun

  uint64_t padding_random_state_;  // send lock; the padding bytes
  int64_t last_failed_resend_log_ms_;  // send lock, with the two below
  uint64_t failed_resend_count_ = 0;
  uint16_t last_failed_resend_sequence_number_ = 0;

  // Set on the send and resend paths, taken on the RTCP thread.
  std::atomic<int32_t> nack_rtt_ms_{0};
  std::atomic<uint64_t> nack_request_count_{0};
  std::atomic<int64_t> last_pacesend_queue_delete_time_{-1};
  std::atomic<bool> ltr_recovery_request_{false};
  std::atomic<int64_t> last_ltr_recovery_request_ms_;
  // The video queue's level sampled once a period, by whichever path checks first.
  std::atomic<int64_t> drain_sample_ms_{-1};
  std::atomic<int64_t> drain_sample_level_ms_{0};
  std::atomic<int64_t> video_queue_empties_at_ms_{std::numeric_limits<int64_t>::max()};

  rtc::CriticalSection audio_resend_critsect_;
  std::list<std::unique_ptr<RtpPacketToSend>> audio_resend_list_;

  rtc::CriticalSection statistics_crit_;
  std::map<int64_t, int64_t> send_delays_;  // send time ms -> capture-to-send delay
  uint16_t last_counted_sequence_number_ = 0;
  FrameCounts frame_counts_;
  StreamDataCounters rtp_stats_;
  StreamDataCounters rtx_rtp_stats_;
  StreamDataCountersCallback* rtp_stats_callback_ = nullptr;
  rtcore::WindowedRate total_bitrate_sent_;
  rtcore::WindowedRate nack_bitrate_sent_;
  rtcore::WindowedRate padding_bitrate_sent_;
  rtcore::WindowedRate padding_packet_rate_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_H_
