// One published video stream of the real-time stack: owns its RTP/RTCP module, the payload
// router that hands encoded frames to it, and the video dynamic control that steers the
// encoder. Splits each Annex-B frame into NAL units, counts input and output, and reports the
// stream's first sent packet and frame.
//
// The engine serialises OnEncodedFrame and UpdateStats (its own lock); the module's counter
// callbacks come from its sending and RTCP threads and are stored under the stream's small
// counters lock so that a statistics read never sees half a record.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_SEND_STREAM_VIDEO_SEND_STREAM_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_SEND_STREAM_VIDEO_SEND_STREAM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stats_counter.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"

namespace rtc {
class Thread;
}
namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class EncodedImage;
class PayloadRouter;
class RTPFragmentationHeader;
class RtpRtcp;
class RtpTransportControllerSendInterface;
class Transport;
class VideoDynamicControl;
struct CodecSpecificInfo;
struct EngineConfig;

// Settings of one published video stream, filled by the engine.
struct VideoSendConfig {
  uint32_t ssrc = 0;
  std::string stream_label;
  int stream_kind = 0;  // 0 other, 1 small, 2 large, 3 super camera, 4 screen share
  EngineConfig* settings = nullptr;
  // The NACK age limit and resend limit of the packet history; without them nothing is resent.
  const SendStreamSettings* send_stream_settings = nullptr;
  // The call's FEC thread: the Reed-Solomon generator codes nothing without it.
  rtc::Thread* fec_thread = nullptr;
  std::string cname;
  int red_payload_type = -1;
  int fec_payload_type = -1;
  std::vector<std::pair<std::string, uint8_t>> extensions;  // (URI, id), up to 8
  std::string payload_name = "H264";
  int payload_type = 0;
  Transport* transport = nullptr;
  RtpTransportControllerSendInterface* transport_controller = nullptr;
  zamo_qos::StatEventCallback* event_callback = nullptr;  // may be null
  rtcore::Clock* clock = nullptr;                         // the system clock when null
  uint16_t codec = 2;                                     // 2 H.264, 3 HEVC
  uint16_t screen = 0;                                    // 1 for stream kind 4
  int max_bitrate_bps = 0;
  int min_bitrate_bps = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t framerate = 0;
  uint8_t scc = 0;  // screen-content coding
  uint8_t rcc = 0;  // RTCP-based rate control
  uint8_t ltr = 0;  // long-term references, as the publish record asked
};

// What the engine passes with each frame; only the QP is read.
struct VideoFrameInfo {
  uint8_t temporal_index = 0;
  int16_t picture_id = 0;
  uint8_t reserved[4] = {0, 0, 0, 0};
  uint8_t qp = 0;
};

struct VideoSendStreamStats {
  struct Substream {
    uint32_t key_frames = 0;
    uint32_t delta_frames = 0;
  };
  std::string implementation_name = "unknown";
  int input_frames = 0;
  std::map<uint32_t, Substream> substreams;
  uint32_t media_bitrate_bps = 0;
  uint32_t retransmit_bitrate_bps = 0;
  uint32_t fec_bitrate_bps = 0;
  uint32_t padding_bitrate_bps = 0;
  uint32_t total_bitrate_bps = 0;
  int nack_packets = 0;
  int rtp_packets = 0;
  int fec_packets = 0;
  int retransmitted_packets = 0;
  int nack_requests = 0;
  int unique_nack_requests = 0;
  int padding_packets = 0;
  int input_interval_max_ms = -1;
  int input_interval_min_ms = -1;
  int send_interval_max_ms = 0;
  int send_interval_min_ms = 0;
  int average_qp = 0;
  int input_kbits = 0;
};

class VideoSendStream : public StreamDataCountersCallback,
                        public RtcpPacketTypeCounterObserver,
                        public FrameCountObserver {
 public:
  explicit VideoSendStream(const VideoSendConfig& config);
  ~VideoSendStream() override;

  VideoSendStream(const VideoSendStream&) = delete;
  VideoSendStream& operator=(const VideoSendStream&) = delete;

  void Start();
  void Stop();
  void SetSuspended(bool suspended);
  bool suspended() const { return suspended_; }
  void UpdateVideoProfile(uint16_t width, uint16_t height, uint16_t framerate,
                          int default_bitrate_bps, int min_bitrate_bps);

  // True when sent, or dropped because the stream is not started; false for a frame without
  // a start code or one the router or module refused.
  bool OnEncodedFrame(const EncodedImage& image, const CodecSpecificInfo* codec_info,
                      const RTPFragmentationHeader* fragmentation, const VideoFrameInfo& info);
  bool DeliverRtcp(const uint8_t* packet, size_t length);
  void OnPacketArrive(const std::vector<ArrivedPacket>& packets);
  VideoSendStreamStats UpdateStats(bool reset);

  uint32_t ssrc() const { return config_.ssrc; }
  const std::string& stream_label() const { return config_.stream_label; }
  // The configuration's scc, rcc and ltr flags; the engine changes them under its publish lock.
  uint8_t scc() const { return config_.scc; }
  uint8_t rcc() const { return config_.rcc; }
  uint8_t ltr() const { return config_.ltr; }
  void set_scc(uint8_t scc) { config_.scc = scc; }
  void set_rcc(uint8_t rcc) { config_.rcc = rcc; }
  void set_ltr(uint8_t ltr) { config_.ltr = ltr; }
  // Read under the engine's publish lock, like the profile it holds.
  const VideoSendConfig& config() const { return config_; }

  VideoDynamicControl* dynamic_control() { return dynamic_control_.get(); }
  RtpRtcp* rtp_rtcp() { return rtp_rtcp_.get(); }

  // Module callbacks.
  void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) override;
  void RtcpPacketTypesCounterUpdated(uint32_t ssrc, const RtcpPacketTypeCounter& counter) override;
  void OnFrameCounts(const FrameCounts& counts, uint32_t ssrc) override;

 private:
  VideoSendConfig config_;
  rtcore::Clock* const clock_;
  bool active_ = false;
  bool suspended_ = false;
  std::shared_ptr<VideoDynamicControl> dynamic_control_;
  std::unique_ptr<RtpRtcp> rtp_rtcp_;
  std::unique_ptr<PayloadRouter> payload_router_;

  std::mutex counters_mutex_;  // the current records below and the first-event times
  StreamDataCounters counters_;
  RtcpPacketTypeCounter rtcp_counter_;
  FrameCounts frame_counts_;
  SampleInterval send_intervals_;
  int64_t last_send_count_ms_ = 0;
  int64_t first_packet_ms_ = 0;
  int64_t first_frame_ms_ = 0;

  StreamDataCounters previous_counters_;
  RtcpPacketTypeCounter previous_rtcp_counter_;
  FrameCounts previous_frame_counts_;
  uint32_t input_key_frames_ = 0;
  uint32_t input_delta_frames_ = 0;
  uint32_t previous_input_key_frames_ = 0;
  uint32_t previous_input_delta_frames_ = 0;
  int64_t qp_sum_ = 0;
  int64_t input_bytes_ = 0;
  SampleInterval input_intervals_;
  int64_t last_input_ms_ = 0;
  int average_qp_ = 0;
  std::map<uint32_t, VideoSendStreamStats::Substream> substreams_;
  const int64_t start_ms_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_SEND_STREAM_VIDEO_SEND_STREAM_H_
