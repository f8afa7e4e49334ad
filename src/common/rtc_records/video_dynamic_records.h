// Records of the video dynamic control: the encoder configuration it is given, the engine's
// bandwidth and frame reports, the status and event strategies it hands to its observer, and
// its statistics.
#ifndef COMMON_RTC_RECORDS_VIDEO_DYNAMIC_RECORDS_H_
#define COMMON_RTC_RECORDS_VIDEO_DYNAMIC_RECORDS_H_

#include <cstdint>
#include <string>

namespace rtcore_qos {

struct VideoDynamicEncoderConfig {
  uint32_t ssrc = 0;
  std::string stream_label;
  int stream_kind = 0;   // 0 other, 1 small camera, 2 large camera, 3 super camera, 4 screen
  int content_type = 0;  // 0 camera, 1 screen
  int codec = 2;         // 2 H.264, 3 HEVC
  int max_bitrate_bps = 0;
  int min_bitrate_bps = 0;
  int max_framerate = 0;
  int max_width = 0;
  int max_height = 0;
  int max_pixel_count = 0;
  uint16_t framerate_floor = 0;
};

struct VideoDynamicInfo {
  struct BandwidthUpdate {
    float twcc_loss_rate = 0.0f;
    int twcc_rtt_ms = 0;
    int twcc_bandwidth_bps = 0;
    uint8_t background_loss_rate = 0;
    uint32_t video_available_bandwidth_bps = 0;
  };
  struct FrameInfo {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t qp = 0;
    uint16_t data_length = 0;
    uint32_t timestamp = 0;
    uint32_t encode_cost_ms = 0;
    uint32_t codec_preset_index = 0;
  };

  uint32_t ssrc = 0;
  std::string stream_label;
  bool has_bandwidth = false;
  BandwidthUpdate bandwidth;
  bool has_frame = false;
  FrameInfo frame;
};

struct UpdateStatusResult {
  uint32_t ssrc = 0;
  int32_t br = -1;  // -1 before the first result, 0 suspended
  uint16_t fps = 0;
  uint16_t w = 0;
  uint16_t h = 0;
  uint8_t max_qp = 0;
  uint8_t min_qp = 0;
  uint8_t same_min_max_qp_svc = 0;
  uint8_t svc_layers = 0;
  uint8_t remove_ns = 0;
  uint8_t fast_qp = 0;

  bool operator==(const UpdateStatusResult& o) const {
    return ssrc == o.ssrc && br == o.br && fps == o.fps && w == o.w && h == o.h &&
           max_qp == o.max_qp && min_qp == o.min_qp &&
           same_min_max_qp_svc == o.same_min_max_qp_svc && svc_layers == o.svc_layers &&
           remove_ns == o.remove_ns && fast_qp == o.fast_qp;
  }
};

struct UpdateEventResult {
  uint32_t ssrc = 0;
  uint8_t drop = 0;
  uint8_t key = 0;
  uint64_t ltr = 0;  // picture id of a reference-picture indication; 0 none
};

struct VideoDynamicStats {
  int32_t bitrate_bps = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t fps = 0;
  uint16_t actual_width = 0;
  uint16_t actual_height = 0;
  uint16_t input_framerate = 0;
  uint16_t sent_framerate = 0;
  uint32_t encode_time_ms = 0;
};

}  // namespace rtcore_qos

#endif  // COMMON_RTC_RECORDS_VIDEO_DYNAMIC_RECORDS_H_
