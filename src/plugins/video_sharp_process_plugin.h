// Sharpens the luma plane of screen-push frames (I420, NV21 and NV12, in a data block or a
// pixel buffer) with the contrast-adaptive sharpener at strength 0.75, then sends them on to
// the single destination (the video encoder). Runs on its own queue "VideoSharp14_tid".
//
// The sharpened picture goes into a frame of its own: the incoming block or pixel buffer may
// be sent again (by the host, or by the frame repeater for a still screen), and sharpening it
// in place would sharpen the same picture once more with every repeat. Everything else --
// other formats, frames whose data is smaller than stride x height, data that is not a frame,
// an empty pointer -- is forwarded as it came. Nothing is forwarded without a destination.
#ifndef PLUGINS_VIDEO_SHARP_PROCESS_PLUGIN_H_
#define PLUGINS_VIDEO_SHARP_PROCESS_PLUGIN_H_

#include <cstdint>
#include <memory>

#include "core/plugin_interface.h"

namespace kesh {
class Cas;
}

namespace vyx {
class VideoFrame;
}

namespace avcore {

constexpr int32_t kVideoSharpProcessPluginId = 14;
constexpr float kVideoSharpStrength = 0.75f;

class VideoSharpProcessPlugin : public PluginInterface {
 public:
  VideoSharpProcessPlugin(MicroCoreHandler* core, int32_t id);
  ~VideoSharpProcessPlugin() override;

  // Data path, on the plugin's queue.
  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  // Replaces the destination; unlinking any link clears it.
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

 private:
  struct CasDeleter {
    void operator()(kesh::Cas* cas) const;
  };

  // A sharpened copy of `frame`, or null when it cannot be sharpened.
  std::shared_ptr<vyx::VideoFrame> SharpenPixelBuffer(const vyx::VideoFrame& frame);
  std::shared_ptr<vyx::VideoFrame> SharpenBlock(const vyx::VideoFrame& frame);

  std::unique_ptr<kesh::Cas, CasDeleter> sharpener_;  // used on the plugin's queue only
  std::shared_ptr<PluginLinkInfo> destination_;       // on the plugin's queue only
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_SHARP_PROCESS_PLUGIN_H_
