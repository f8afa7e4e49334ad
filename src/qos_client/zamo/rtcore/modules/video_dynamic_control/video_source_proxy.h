// What the video dynamic control wants from the picture source of one published stream:
// target and maximum pixel count, target and maximum frame rate, target bitrate. Turns an
// adaptation request (mode, bitrate) into a new target size and frame rate through the
// control's resolution ladder; screen content is never adapted. Used on the control's queue;
// the setters, GetWants and the adaptation take the proxy's lock, the getters read without it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_VIDEO_SOURCE_PROXY_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_VIDEO_SOURCE_PROXY_H_

#include <cstdint>
#include <string>

#include "common/rtc_records/video_dynamic_records.h"
#include "common/rtcore/rtc_base/critical_section.h"

namespace rtcore_qos {

class AdaptiveResolutionAndFramerate;

class VideoSourceProxy {
 public:
  // The control that owns the proxy: its ladder (null before its first reconfiguration), its
  // active ssrc and label.
  class Owner {
   public:
    virtual AdaptiveResolutionAndFramerate* ladder() = 0;
    virtual uint32_t ssrc() const = 0;
    virtual const std::string& stream_label() const = 0;

   protected:
    virtual ~Owner() = default;
  };

  // Adaptation modes.
  static constexpr int kModeDown = 0;
  static constexpr int kModeQualityUp = 1;
  static constexpr int kModeBandwidthUp = 2;

  struct Wants {
    uint8_t reserved_flags[2] = {0, 0};
    int max_pixel_count = 0;
    bool has_target_pixel_count = true;
    int target_pixel_count = 0;
    int max_framerate_fps = 0;
    uint8_t reserved_flag = 0;
    int reserved_value = 0;
    bool has_target_bitrate = true;
    int target_bitrate_bps = 0;
    uint8_t more_reserved_flags[4] = {0, 0, 0, 0};
  };

  VideoSourceProxy(Owner* owner, const VideoDynamicEncoderConfig& config);
  ~VideoSourceProxy();

  VideoSourceProxy(const VideoSourceProxy&) = delete;
  VideoSourceProxy& operator=(const VideoSourceProxy&) = delete;

  void Reset();
  void SetEncoderConfig(const VideoDynamicEncoderConfig& config);
  bool AllowsQualityScaling() const;
  Wants GetWants();
  // False for screen content; otherwise the targets follow the ladder's answer.
  bool AdaptResolutionAndFramerate(int mode, int bitrate_bps);
  void SetLastResolution(int pixels);
  void SetMaxFramerate(int fps);
  void SetMaxResolution(int pixels);
  void SetTargetBitrate(int bitrate_bps);

  int max_pixel_count() const { return max_pixel_count_; }
  int last_resolution() const { return last_resolution_; }
  int64_t change_time_ms() const { return change_time_ms_; }
  int max_framerate() const { return max_framerate_fps_; }
  bool image_on() const { return image_on_; }
  std::string Describe();

 private:
  void CopyConfig(const VideoDynamicEncoderConfig& config);

  rtc::CriticalSection lock_;
  uint32_t ssrc_ = 0;
  std::string stream_label_;
  VideoDynamicEncoderConfig config_;
  int target_pixel_count_ = 0;
  int max_pixel_count_ = 0;
  int target_framerate_fps_ = 0;
  int max_framerate_fps_ = 0;
  int target_bitrate_bps_ = 0;
  Owner* const owner_;
  int mode_ = 3;  // 1 screen, 2 camera, 3 not yet known
  int32_t last_resolution_ = 0;
  int64_t change_time_ms_ = 0;
  bool continuous_up_ = true;
  bool image_on_ = false;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_VIDEO_SOURCE_PROXY_H_
