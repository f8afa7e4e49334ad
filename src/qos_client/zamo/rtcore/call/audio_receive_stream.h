// One subscribed audio stream of a call: takes the stream's RTP packets from the call's audio
// demuxer, undoes the audio redundancy (payload type 127), counts receive statistics, feeds the
// payloads into its own jitter buffer (AudioJb with the external decoders), asks for
// retransmissions from the module process thread, handles the stream's RTCP and hands decoded
// 10 ms frames to the engine when it pulls them. It is also the audio side of audio/video
// synchronisation.
//
// Threads: OnRtpPacket and the receive path under it run on the call's delivering thread,
// Process on the module process thread, GetAudioFrame on the engine's pulling thread, DeliverRtcp
// on the delivering thread. `crit_` serialises the jitter buffer's insertion and retrieval, the
// audio-format bookkeeping and the quality filter; `ntp_crit_` the NTP estimator; the counters
// other threads read are atomics. The stream works from its construction; Start and Stop do
// nothing.
#ifndef QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_RECEIVE_STREAM_H_
#define QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_RECEIVE_STREAM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/call/rtp_packet_sink_interface.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/sdp_audio_format.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/extern_audio_decoder.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/recv_packet_statis.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_payload_registry.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"

struct zamo_handle_s;

namespace rtcore {
class Clock;
class RateLimiter;
}  // namespace rtcore

namespace rtcore_qos {

class AudioFrame;
class AudioRedReceiver;
class PacketRouter;
class ReceiveStatistics;
class RemoteNtpTimeEstimator;
class RtcpRttStatsProxy;
class RtpHeaderParser;
class RtpRtcp;
class RtpStreamReceiverController;
class Transport;
struct EngineConfig;

// Reads one of the engine's audio device delays (ms); false while it is unknown.
using AudioDeviceDelayReader = bool (*)(zamo_handle_s* handle, int* delay_ms);

// Settings of one subscribed audio stream, filled by the engine.
struct AudioReceiveStreamConfig {
  uint32_t remote_ssrc = 0;
  int32_t protocol_version = 4;
  EngineConfig* engine_config = nullptr;  // may be null
  std::string sync_group;                 // read by the call
  std::map<int, SdpAudioFormat> decoder_map;
  int32_t nack_history_ms = 0;                              // 0: no retransmission requests
  std::vector<std::pair<std::string, uint8_t>> extensions;  // (URI, id)
  Transport* rtcp_send_transport = nullptr;
  zamo_qos::StatEventCallback* event_callback = nullptr;  // may be null
  int channel_count = 1;
  // The engine's audio decode handle, lent to the external decoders (null: decoding fails).
  zamo_audio_decode_slot* decode_handle = nullptr;
  // The engine's playout delay (zamo_get_audio_recv_option); 10 ms when absent or unknown.
  AudioDeviceDelayReader playout_delay_reader = nullptr;
  rtcore::Clock* clock = nullptr;  // the system clock when null
};

// Decode outcomes of the pulled frames.
class DecodeCallStatistics {
 public:
  virtual ~DecodeCallStatistics() = default;
  void Update(int speech_type, bool muted);

  int32_t decoded_muted = 0;
  int32_t calls_to_audiojb = 0;
  int32_t decoded_normal = 0;
  int32_t decoded_plc = 0;
  int32_t decoded_cng = 0;
  int32_t decoded_plc_cng = 0;
  int32_t unused = 0;  // nothing counts into it
};

// Carries the stream's bitrate and NACK figures between two GetStats calls, and lends the
// engine's decode handle to the external decoders.
class AudioReceiveStreamContext : public ExternAudioDecodeContext {
 public:
  explicit AudioReceiveStreamContext(zamo_audio_decode_slot* decode_handle)
      : decode_handle_(decode_handle) {}
  ~AudioReceiveStreamContext() override = default;
  zamo_audio_decode_slot* AudioDecodeHandle() const override { return decode_handle_; }

  int64_t last_bitrate_bps = 0;
  int64_t last_bytes = 0;
  int64_t last_time_ms = 0;  // wall clock
  int64_t last_nack_requests = 0;
  int64_t last_nack_packets = 0;

 private:
  zamo_audio_decode_slot* const decode_handle_;
};

class AudioReceiveStream : public Syncable,
                           public RtpData,
                           public RtpPacketSinkInterface,
                           public RtpFeedback,
                           public OverheadObserver,
                           public RtcpBandwidthObserver,
                           public RtcpPacketTypeCounterObserver,
                           public Module {
 public:
  struct Stats {
    uint32_t remote_ssrc = 0;
    int64_t bitrate_bps = 0;
    int64_t nack_packets_delta = 0;
    int64_t nack_requests_delta = 0;
    int64_t bytes_rcvd = 0;
    uint32_t packets_rcvd = 0;
    int32_t packets_lost = 0;
    float fraction_lost = 0.0f;
    uint32_t current_buffer_ms = 0;
    uint32_t target_buffer_ms = 0;
    uint32_t delay_ms = 0;
    int32_t eq_iat = 0;
    float expand_rate = 0.0f;
    float speech_expand_rate = 0.0f;
    uint16_t exp_ct = 0;
    int64_t stut = 0;
    float secondary_decoded_rate = 0.0f;
    float accelerate_rate = 0.0f;
    float preemptive_rate = 0.0f;
    int32_t decoded_muted = 0;
    int32_t calls_to_audiojb = 0;
    int32_t decoded_normal = 0;
    int32_t decoded_plc = 0;
    int32_t decoded_cng = 0;
    int32_t decoded_plc_cng = 0;
    int32_t decoded_unused = 0;
    float kind_fractions[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    float loss_before_restore = 0.0f;
    float loss_after_kind2 = 0.0f;
    float loss_after_restore = 0.0f;
    uint32_t max_iat = 0;
    int32_t seq_span = 0;
    bool jitter_peaks_found = false;
    float packet_loss_rate = 0.0f;
    float packet_discard_rate = 0.0f;
    int32_t mean_waiting_ms = 0;
    int32_t median_waiting_ms = 0;
    int32_t min_waiting_ms = 0;
    int32_t max_waiting_ms = 0;
    int16_t ranking_level = -1;
    uint8_t dec_pch = 0;
    int16_t eq_mod = -1;
    int32_t rmd_dly = 0;
    int32_t rmd_lvl = 0;
    int32_t total_delay_ms = 0;
    int32_t audio_quality = 0;
    int32_t packets_rcvd_delta = 0;
  };

  // Registers with `demuxer` under the remote SSRC. The call also attaches the stream and its
  // RTP/RTCP module (rtp_rtcp()) to its module process thread. `packet_router` is the call's;
  // the audio receive path sends through its RTCP transport only.
  AudioReceiveStream(RtpStreamReceiverController* demuxer, PacketRouter* packet_router,
                     const AudioReceiveStreamConfig& config);
  ~AudioReceiveStream() override;
  AudioReceiveStream(const AudioReceiveStream&) = delete;
  AudioReceiveStream& operator=(const AudioReceiveStream&) = delete;

  // Mixer-source side: mixing goes through GetAudioFrame.
  int GetAudioFrameWithInfo() { return 2; }
  int SourceState() const { return 0; }
  uint32_t Ssrc() const { return config_.remote_ssrc; }
  int PreferredSampleRate() const { return 0; }

  void ResetAudioQuality();
  void Start() {}
  void Stop() {}
  Stats GetStats();
  void SetReceiveObserver(MediaExtensionObserver* observer);
  // One decoded 10 ms frame; AudioJb's result (0, or -1 when the block is not whole).
  int GetAudioFrame(AudioFrame* frame, bool* muted);
  // Jitter-buffer insertion of one payload; 0, or -1 when AudioJb refused it.
  int32_t InsertPacket(const RTPHeader& header, const uint8_t* payload, size_t size);
  // Always true.
  bool DeliverRtcp(const uint8_t* packet, size_t length);
  void SignalNetworkState(int /*state*/) {}

  RtpRtcp* rtp_rtcp() { return rtp_rtcp_.get(); }
  const AudioReceiveStreamConfig& config() const { return config_; }
  // The window the last RTCP round trip gave the retransmission limiter (0 before one).
  int64_t retransmission_window_ms() const { return retransmission_window_ms_.load(); }
  // The round trip the next NACK round uses.
  int32_t nack_list_rtt_ms() const { return nack_list_rtt_ms_.load(); }
  // Packets waiting in the jitter buffer (test support).
  int BufferedPackets() const;

  // The audio-quality level (0 to 4) of the quality filter's best value, and the filter sample
  // of a jitter-buffer expand rate in Q14.
  static int AudioQualityLevel(int32_t best);
  static int32_t AudioQualitySample(uint16_t expand_rate_q14);

  // RtpFeedback.
  int32_t OnInitializeDecoder(int8_t, const char[32], int, size_t, uint32_t) override { return 0; }
  void OnIncomingSSRCChanged(uint32_t ssrc) override;
  void OnIncomingCSRCChanged(uint32_t, bool) override {}
  // OverheadObserver.
  void OnOverheadBytes(size_t) override {}
  // RtpData.
  int32_t OnReceivedPayloadData(const uint8_t* payload, size_t size,
                                const RtCoreRTPHeader* header) override;
  // RtcpBandwidthObserver.
  void OnReceivedEstimatedBitrate(uint32_t) override {}
  void OnReceivedRtcpReceiverReport(const ReportBlockList&, int64_t, int64_t) override {}
  // RtpPacketSinkInterface.
  void OnRtpPacket(const RtpPacketReceived& packet) override;
  // Syncable.
  int id() const override { return static_cast<int>(config_.remote_ssrc); }
  std::optional<Info> GetInfo() const override;
  uint32_t GetPlayoutTimestamp() const override { return 0; }
  void SetMinimumPlayoutDelay(int delay_ms) override;
  void SetSyncOffset(int) {}
  // RtcpPacketTypeCounterObserver.
  void RtcpPacketTypesCounterUpdated(uint32_t ssrc, const RtcpPacketTypeCounter& counter) override;
  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;

 private:
  void ReceivePacket(const uint8_t* packet, size_t size, const RTPHeader& header, bool recovered);
  void ReceiveRedPacket(const RtpPacketReceived& packet, const RTPHeader& header);
  bool IsPacketRetransmitted(const RTPHeader& header, bool in_order) const;
  int GetDelayEstimate(bool exclude_playout) const;
  int32_t SendSideRttMs() const;

  rtc::CriticalSection crit_;
  rtc::CriticalSection ntp_crit_;
  const AudioReceiveStreamConfig config_;
  EngineConfig* const engine_config_;
  rtcore::Clock* const clock_;
  std::unique_ptr<AudioReceiveStreamContext> context_;
  // Guarded by crit_: the engine resets it while its status path reads it.
  WindowedFilter<int32_t, std::greater<int32_t>, int64_t> audio_quality_filter_;
  RTPPayloadRegistry payload_registry_;
  std::optional<SdpAudioFormat> last_audio_format_;  // guarded by crit_
  int last_packet_sample_rate_hz_ = 0;               // guarded by crit_
  std::atomic<int32_t> nack_list_rtt_ms_{0};
  std::unique_ptr<RtpHeaderParser> header_parser_;
  std::unique_ptr<ReceiveStatistics> receive_statistics_;
  std::unique_ptr<RtpReceiver> rtp_receiver_;
  std::unique_ptr<AudioRedReceiver> red_receiver_;
  RecvPacketStatis recv_packet_statis_;
  std::unique_ptr<RtcpRttStatsProxy> rtt_proxy_;
  std::unique_ptr<rtcore::RateLimiter> retransmission_rate_limiter_;
  std::atomic<int64_t> retransmission_window_ms_{0};
  std::unique_ptr<RemoteNtpTimeEstimator> ntp_estimator_;  // guarded by ntp_crit_
  std::unique_ptr<RtpRtcp> rtp_rtcp_;
  AudioJbStreamSettings jb_settings_;  // read by the jitter buffer
  std::unique_ptr<AudioJb> audiojb_;
  DecodeCallStatistics decode_stats_;  // guarded by crit_
  int64_t first_packet_ms_ = 0;        // delivering thread
  int64_t first_frame_ms_ = 0;         // pulling thread
  const int64_t created_ms_;
  int64_t next_process_ms_ = -1;  // module process thread
  int64_t last_packets_received_ = 0;
  std::atomic<int64_t> nack_packets_{0};
  std::atomic<int64_t> nack_requests_{0};
  int32_t bad_payload_type_count_ = 0;  // delivering thread
  bool restoring_ = false;              // delivering thread: an RTX packet is being unwrapped
  std::vector<uint8_t> restored_packet_;
  RtpStreamReceiverController* const receiver_controller_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_RECEIVE_STREAM_H_
