// Settings of one received video stream, filled by the QoS engine for each subscribed video
// SSRC and moved into the stream. The RTP video stream receiver and the statistics read them
// too. Payload types are -1 when absent.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_RECEIVE_STREAM_CONFIG_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_RECEIVE_STREAM_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"

namespace rtcore {
class Clock;
}

namespace zamo_qos {
class StatEventCallback;
class VideoPacketCallback;
}  // namespace zamo_qos

namespace rtcore_qos {

class EncodedFrameObserver;
class NotifyCallback;
class Transport;
struct EngineConfig;

struct VideoReceiveStreamConfig {
  struct Decoder {
    int payload_type = 0;
    std::string payload_name;
    std::map<std::string, std::string> codec_params;
  };

  static constexpr char kScreenShareLabel[] = "varesh_video_screen_share";

  uint32_t remote_ssrc = 0;
  std::string track_label;
  std::string sync_group;  // read by the call
  int track_type = 2;  // 1 small, 2 main, 3 super camera, 4 screen share
  int fec_mode = 4;    // 4: the picture-id-for-FEC element carries 2 more bytes
  EngineConfig* settings = nullptr;
  std::vector<Decoder> decoders;
  zamo_qos::VideoPacketCallback* first_packet_observer = nullptr;  // may be null
  EncodedFrameObserver* encoded_frame_observer = nullptr;          // may be null
  Transport* outgoing_transport = nullptr;
  int nack_history_ms = 0;  // 0: no NACK
  int ulpfec_payload_type = -1;
  int red_payload_type = -1;
  int red_rtx_payload_type = -1;
  int rsfec_payload_type = -1;
  int red_rtx_payload_type2 = -1;
  int rtcp_mode = 2;  // 0 off, 1 compound, 2 reduced size
  std::vector<RtpExtension> extensions;
  uint32_t rtx_ssrc = 0;                                       // 0: none
  zamo_qos::StatEventCallback* stat_event_observer = nullptr;  // may be null
  NotifyCallback* notify_callback = nullptr;
  bool ltr_recovery_enabled = false;
  rtcore::Clock* clock = nullptr;  // the system clock when null
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_VIDEO_RECEIVE_STREAM_CONFIG_H_
