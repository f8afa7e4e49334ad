// What the engine and the video encoder plugin exchange: the initialisation request, the
// encoder statistics and the state messages the plugin sends to the engine.
#ifndef COMMON_PUSHER_RECORDS_VIDEO_ENCODER_RECORDS_H_
#define COMMON_PUSHER_RECORDS_VIDEO_ENCODER_RECORDS_H_

#include <cstdint>

#include "core/plugin_data.h"

namespace avcore {

// State codes of VideoEncoderStateRsp, and the plugin's result codes.
constexpr int32_t kVideoEncoderQueueDrained = 0x10003001;  // value: measured frame rate
constexpr int32_t kVideoEncoderQueueFull = 0x10003002;     // value: measured frame rate
constexpr int32_t kVideoEncoderInitFailed = 0x10003003;    // returned, never sent
constexpr int32_t kVideoEncoderFailed = 0x10003006;        // value2: the encoder's error code
constexpr int32_t kVideoEncoderNotInitialised = 0x10003101;
constexpr int32_t kVideoEncoderNoData = 0x10003102;

constexpr int32_t kPluginMsgVideoEncoderState = 14;

struct VideoEncoderInitReq {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitrate = 1000;      // kbps
  int32_t max_bitrate = 1000;  // kbps
  int32_t frame_rate = 25;
  int32_t key_frame_interval = 25;  // frames
  int32_t thread_count = 5;         // the low byte is used
  int32_t input_format = 5;         // 3 platform pixel buffer, 5 I420
  int32_t codec = 0;                // 0 H.264, 1 HEVC
  bool b_frames = false;
  bool prefer_software = false;
};

struct EncoderRealtimeInfo {
  int32_t height = 0;
  int32_t width = 0;
  int64_t encoded_duration = 0;  // µs, last pts - first pts
  int32_t target_frame_rate = 0;
  int32_t target_bitrate = 0;  // kbps
  int64_t frames = 0;
  int64_t window_frames = 0;
  int64_t bits = 0;
  int64_t window_bits = 0;
  int32_t measured_frame_rate = 0;
  int64_t measured_bitrate = 0;  // bps
  int32_t last_qp = 0;
  int64_t first_pts = 0;  // µs, 0 unset
  int64_t last_pts = 0;
  int32_t software = 0;  // 1 while the software encoder is active
};

class VideoEncoderStateRsp : public PluginMsg {
 public:
  VideoEncoderStateRsp(int32_t state_code, int32_t state_value, int32_t second_value = 0)
      : PluginMsg(kPluginMsgVideoEncoderState),
        code(state_code),
        value(state_value),
        value2(second_value) {}

  int32_t code;
  int32_t value;
  int32_t value2;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_VIDEO_ENCODER_RECORDS_H_
