// The published audio stream of a call: the engine hands it encoded frames, its RTP/RTCP module
// packetizes them and sends them through the transport controller's pacer and packet router.
// It reports the first sent frame and packet, keeps the send statistics and owns the audio
// dynamic control that the engine feeds.
//
// Threads: SendAudioData and OnFirstFrameSent run on the engine's media thread under the
// engine's publish lock; the counter callbacks come from the module's threads and GetStats from
// the engine's status paths, so the counters and the first-event times are kept under
// `counters_mutex_`.
#ifndef QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_SEND_STREAM_H_
#define QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_SEND_STREAM_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"

struct zamo_handle_s;

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class AudioDynamicControl;
class RtpRtcp;
class RtpTransportControllerSendInterface;
class Transport;
struct EngineConfig;

// Reads the engine's record delay (ms); false while it is unknown.
using AudioRecordDelayReader = bool (*)(zamo_handle_s* handle, int* delay_ms);

// Settings of the published audio stream, filled by the engine.
struct AudioSendStreamConfig {
  uint32_t ssrc = 0;
  std::string c_name;
  std::string track_id;  // for the suspend log line
  int32_t protocol_version = 4;
  EngineConfig* engine_config = nullptr;                    // may be null
  std::vector<std::pair<std::string, uint8_t>> extensions;  // (URI, id)
  RtpTransportControllerSendInterface* transport_controller = nullptr;
  Transport* transport = nullptr;
  zamo_qos::StatEventCallback* event_callback = nullptr;  // may be null
  rtcore::Clock* clock = nullptr;                         // the system clock when null
  AudioRecordDelayReader record_delay_reader = nullptr;   // zamo_get_audio_send_option
  // The NACK age limit of the module's packet history; without it no NACK is answered.
  const SendStreamSettings* send_stream_settings = nullptr;
  // The send codec.
  int payload_type = 0;
  std::string payload_name;
  int default_bitrate_bps = 0;
  int min_bitrate_bps = 0;
  int sample_rate_hz = 0;  // the RTP clock rate
  int channels = 1;
  int engine_mode = 0;  // the audio dynamic control's configured engine mode
};

// One encoded frame from the engine.
struct EncodedAudioFrame {
  int frame_type = 1;  // kAudioFrameSpeech
  uint32_t rtp_timestamp = 0;
  int64_t capture_time_us = 0;
  int64_t encode_time_ms = 0;
  int8_t payload_type = 0;
  const uint8_t* payload = nullptr;
  uint32_t payload_size = 0;
  float ranking_score = 0.0f;
  uint8_t ranking_level = 0;
};

class AudioSendStream : public RtcpPacketTypeCounterObserver, public StreamDataCountersCallback {
 public:
  struct Stats {
    int64_t total_bitrate_bps = 0;
    int64_t media_bitrate_bps = 0;
    int64_t padding_bitrate_bps = 0;
    int64_t nack_bitrate_bps = 0;
    uint32_t nack_packets_delta = 0;
    uint32_t packets_sent_delta = 0;
    uint32_t retransmit_delta = 0;
    uint32_t padding_packets_delta = 0;
    int32_t min_ranking_level = -1;
    uint32_t max_encode_ms = 0;
    int32_t uplink_delay_1 = 0;
    int32_t uplink_delay_2 = 0;
    int32_t uplink_delay_3 = 0;
    int32_t total_delay_ms = 0;
  };

  explicit AudioSendStream(const AudioSendStreamConfig& config);
  ~AudioSendStream() override;
  AudioSendStream(const AudioSendStream&) = delete;
  AudioSendStream& operator=(const AudioSendStream&) = delete;

  // Sending and sending-media status on.
  void Start();
  // Whether the module sent the frame.
  bool SendAudioData(const EncodedAudioFrame& frame);
  void OnFirstFrameSent(int64_t time_ms);
  Stats GetStats(bool reset);
  void SetSuspended(bool suspended);
  bool suspended() const { return is_suspended_; }
  void OnPacketArrive(const std::vector<ArrivedPacket>& packets);

  RtpRtcp* rtp_rtcp() { return rtp_rtcp_.get(); }
  // Called only under the engine's publish lock.
  AudioDynamicControl* audio_control() { return audio_control_.get(); }
  const AudioSendStreamConfig& config() const { return config_; }

  // Module callbacks.
  void RtcpPacketTypesCounterUpdated(uint32_t ssrc, const RtcpPacketTypeCounter& counter) override;
  void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) override;

 private:
  const AudioSendStreamConfig config_;
  EngineConfig* const engine_config_;
  rtcore::Clock* const clock_;
  const int64_t start_ms_;
  bool is_suspended_ = false;
  std::unique_ptr<RtpRtcp> rtp_rtcp_;
  std::unique_ptr<AudioDynamicControl> audio_control_;

  std::mutex counters_mutex_;  // everything below
  Stats stats_;
  RtcpPacketTypeCounter rtcp_counter_;
  RtcpPacketTypeCounter last_rtcp_counter_;
  StreamDataCounters data_counters_;
  StreamDataCounters last_data_counters_;
  int64_t first_frame_ms_ = 0;
  int64_t first_packet_ms_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_SEND_STREAM_H_
