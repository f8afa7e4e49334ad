// The GPU stage of stream mode: draws each raw frame the host supplies through one video
// view into an off-screen target of the output size and sends the result on each outgoing
// link in the layout the encoder wants (a BGRA pixel buffer for format 3, I420 otherwise),
// the right way round and upright. Runs on its own queue "VideoCanvas7_tid", where its GL
// context is current. SetOutputSize and Destroy are plain calls from the engine's thread; the
// next frame picks the size up.
#ifndef PLUGINS_VIDEO_CANVAS_PLUGIN_H_
#define PLUGINS_VIDEO_CANVAS_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/plugin_interface.h"

class ShaderLibrary;

namespace platform {
class EglContext;
}

namespace vyx {
class VideoFrame;
}

namespace avcore {

class MorvoEAGLContext;
class RenderTargetiOS;
class VideoView;

constexpr int32_t kVideoCanvasPluginId = 7;

class VideoCanvasPlugin : public PluginInterface {
 public:
  VideoCanvasPlugin(MicroCoreHandler* core, int32_t id);
  ~VideoCanvasPlugin() override;

  // A vyx::VideoFrame is drawn (0); anything else is refused with -1.
  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>&) override { return 0; }
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Synchronous on the queue.
  platform::EglContext* AttachGLContext(platform::EglContext* share);
  int32_t Initial(int32_t api_level, int32_t pixel_format, int32_t width, int32_t height);
  int32_t DetachGLContext();
  // Direct.
  int32_t SetOutputSize(int32_t width, int32_t height);
  // While held (no transport can send), frames are neither drawn nor read back.
  void SetOutputHeld(bool held) { output_held_.store(held); }
  bool output_held() const { return output_held_.load(); }
  int32_t Destroy() { return 0; }

 private:
  void AddVideoFrame(const std::shared_ptr<vyx::VideoFrame>& frame);
  std::shared_ptr<vyx::VideoFrame> ReadOutput(int64_t pts, int32_t width, int32_t height);

  // Queue thread only.
  std::unique_ptr<RenderTargetiOS> render_target_;
  std::unique_ptr<MorvoEAGLContext> gl_context_;
  int32_t target_width_ = 0;
  int32_t target_height_ = 0;
  std::unique_ptr<VideoView> video_view_;
  bool view_flipped_ = false;  // the view is flipped for pixel-buffer output
  int32_t pixel_format_ = 5;
  int32_t row_length_ = 0;
  std::unique_ptr<ShaderLibrary> shader_library_;
  std::vector<std::shared_ptr<PluginLinkInfo>> destinations_;
  // Set from the engine's thread, read by the next frame.
  std::atomic<int32_t> output_width_{0};
  std::atomic<int32_t> output_height_{0};
  std::atomic<bool> output_held_{false};
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_CANVAS_PLUGIN_H_
