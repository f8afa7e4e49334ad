// Passes every raw video frame through the host's face detector, then on, unchanged, to each
// destination. Runs on its own queue "VideoDet13_tid". Frames arriving while no detector is
// set (or texture frames, or frames without data) go straight through; while more than five
// video items of this queue are still unreported, detectable frames are dropped instead of
// delayed. The detector, output size and crop-and-scale record are set from the engine's
// queue while frames flow, so they are handed over under a lock.
#ifndef PLUGINS_VIDEO_DETECT_PLUGIN_H_
#define PLUGINS_VIDEO_DETECT_PLUGIN_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/plugin_interface.h"

namespace vyx {
class VideoFrame;
}

namespace avcore {

class CustomDetector;

constexpr int32_t kVideoDetectPluginId = 13;

class VideoDetectPlugin : public PluginInterface {
 public:
  static constexpr int64_t kMaxRemainCount = 5;

  struct CropScale {
    float deleteX = -1;
    float deleteY = -1;
    float scaleX = 0;
    float scaleY = 0;
  };

  VideoDetectPlugin(MicroCoreHandler* core, int32_t id);
  ~VideoDetectPlugin() override;

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Control path, from the engine's queue.
  int32_t SetDetector(std::shared_ptr<CustomDetector> detector, int32_t width, int32_t height);
  int32_t ReleaseDetector();
  int32_t UpdateResolution(int32_t width, int32_t height);

  CropScale GetCropScale();

 private:
  void AddVideoFrame(const std::shared_ptr<vyx::VideoFrame>& frame);
  void UpdateCropScale(const vyx::VideoFrame& frame);
  // The picture of a frame over a pixel buffer as the host's detector takes it: planes back
  // to back with unpadded rows, in `detector_pixels_`. Null for a layout it cannot give.
  uint8_t* PackForDetector(const vyx::VideoFrame& frame);

  std::vector<uint8_t> detector_pixels_;  // reused from frame to frame; the plugin's queue only

  std::mutex lock_;  // guards the fields below
  CropScale crop_scale_;
  int32_t output_width_ = 0;
  int32_t output_height_ = 0;
  std::vector<std::shared_ptr<PluginLinkInfo>> destinations_;
  std::shared_ptr<CustomDetector> detector_;
  bool detector_created_ = false;  // created and not yet destroyed
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_DETECT_PLUGIN_H_
