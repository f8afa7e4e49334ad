// Maps a bitrate to a target picture size (pixel count) and a pixel count to the bits one
// frame of that size needs, over a fixed ladder of sizes. The caller owns the current pixel
// count and the time of the last accepted change and passes them by reference. Lives on the
// video dynamic control's queue and is used only there.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_ADAPTIVE_RESOLUTION_AND_FRAMERATE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_ADAPTIVE_RESOLUTION_AND_FRAMERATE_H_

#include <cstdint>

namespace rtcore_qos {

class AdaptiveResolutionAndFramerate {
 public:
  AdaptiveResolutionAndFramerate();
  ~AdaptiveResolutionAndFramerate();

  // Each setter returns 0; the frame ratio is kept within 0..1.
  int SetNormalUpFrameRate(int fps);
  int SetNormalDownFrameRate(int fps);
  int SetLowestResolution(int pixels);
  int SetFrameRatio(float ratio);

  // Up steps: a count larger than `current_pixels` and more than 4000 ms after `last_change_ms`
  // is taken (current_pixels updated) and returned, else -1.
  int QualityUpResolution(uint32_t bitrate_bps, int64_t now_ms, int32_t& current_pixels,
                          int64_t& last_change_ms);
  int BandwidthUpResolution(uint32_t bitrate_bps, int64_t now_ms, int32_t& current_pixels,
                            int64_t& last_change_ms);
  // Down step: a count smaller than `current_pixels` is taken at once (last change = now),
  // else -1.
  int DownResolution(uint32_t bitrate_bps, int64_t now_ms, int32_t& current_pixels,
                     int64_t& last_change_ms);
  // The count for a bitrate with no acceptance test.
  uint32_t ResolutionForBitrate(uint32_t bitrate_bps);

  uint32_t QualityBitratePerFrame(uint32_t pixels) const;
  uint32_t ResolutionToBitratePerFrame(uint32_t pixels) const;
  uint32_t BitrateToResolution(uint32_t bitrate, uint32_t lower_bitrate, uint32_t upper_bitrate,
                               uint32_t lower_pixels, uint32_t upper_pixels) const;

  float frame_ratio() const { return frame_ratio_; }

 private:
  uint32_t UpSearch(uint32_t bitrate_bps) const;
  uint32_t DownSearch(uint32_t bitrate_bps) const;
  uint32_t QualitySearch(uint32_t bitrate_bps) const;
  uint32_t Floor(uint32_t pixels) const;

  int32_t normal_up_framerate_ = 15;
  int32_t normal_down_framerate_ = 10;
  int32_t lowest_resolution_ = 16384;
  float frame_ratio_ = 1.0f;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_ADAPTIVE_RESOLUTION_AND_FRAMERATE_H_
