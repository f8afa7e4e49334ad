// Draws every raw frame of the main road on the GPU (the host's beauty filter, watermarks,
// adornments, mixed streams and the push image), shows it on the preview layer and sends
// the rendered output frame (I420 or a BGRA pixel buffer) on each outgoing link, normally to
// the video encoder. Runs on its own queue "VideoRender6_tid", where its GL context is
// current; a 10 ms looper on the same queue keeps output flowing while the push image is
// shown.
//
// Public operations may be called from any thread: most run synchronously on the queue
// (inline from the queue itself), some are posted and report only the post result.
// SetFrameRate, SetPaused, SetOutputHeld and the two counter getters touch the render state
// directly.
// Refused or invalid requests answer kErrRenderInvalid (0x80000102).
#ifndef PLUGINS_VIDEO_RENDER_PLUGIN_H_
#define PLUGINS_VIDEO_RENDER_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/plugin_interface.h"
#include "render/video_render_context.h"

namespace platform {
class EglContext;
}

namespace avcore {

struct DispatcherLooperId;
class MorvoEAGLContext;

constexpr int32_t kVideoRenderPluginId = 6;

class VideoRenderPlugin : public PluginInterface {
 public:
  static constexpr int32_t kCostWindow = 200;
  static constexpr int32_t kTickIntervalMs = 10;

  VideoRenderPlugin(MicroCoreHandler* core, int32_t id);
  ~VideoRenderPlugin() override;

  // Data path: a vyx::VideoFrame, else kErrRenderInvalid.
  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  // Encoder events 3 (surface changed) and 4 (format wanted); always 0.
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Set-up and tear-down (synchronous).
  MorvoEAGLContext* CreateGLContext();
  platform::EglContext* AttachGLContext(platform::EglContext* share);
  int32_t DetachGLContext();
  int32_t Initial(const std::shared_ptr<RenderInitReq>& request);
  int32_t SetDisplayWindow(void* layer, int32_t stream_view_id);
  int32_t DestroyDisplayWindow();
  int32_t SetDisplayMode(int32_t mode);
  int32_t ScreenSizeDoChange(int32_t width, int32_t height);
  int32_t SetCustomBeauty(std::shared_ptr<CustomBeautyFilter> filter);
  int32_t SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback);
  int32_t SetOutputResolution(int32_t width, int32_t height);
  int32_t SetImageFormat(int32_t format);
  int32_t SetOutputWindow(int64_t window);
  int32_t Destroy();

  // Direct, any thread.
  int32_t SetFrameRate(int32_t fps);
  int32_t SetPaused(int32_t paused);
  // While held (no transport can send), nothing is drawn or read back for the outgoing links;
  // the preview and snapshots go on.
  void SetOutputHeld(bool held);
  bool output_held() const { return output_held_.load(); }
  int32_t GetRenderFps();
  int64_t GetAverageRenderCost();
  // The looper body; does nothing before Initial.
  void OnRenderTimer();

  // Overlays.
  int32_t AddWatermark(std::shared_ptr<RenderAddWatermarkReq> request);                  // posted
  int32_t AddWatermarkByBuffer(std::shared_ptr<RenderAddWatermarkByBufferReq> request);  // posted
  int32_t SetWaterMarkVisible(bool visible);                                             // posted
  int32_t AddDynamicAdons(const std::shared_ptr<RenderAddDynamicAdonsReq>& request,
                          int32_t* out_id);
  int32_t RemoveDynamicAdons(int32_t id);                        // posted
  int32_t SetImage(std::shared_ptr<RenderSetImageReq> request);  // posted
  int32_t DisplayPushImage(bool show_a, bool show_b);            // posted

  // Mixed streams, the frame view, textures and mirrors.
  int32_t CreateRenderMixFlowView(const MixFlowDesc* desc, int32_t* out_view_id);
  int32_t MixFlowPosChange(int32_t view_id, float x, float y, float width, float height);
  int32_t DestroyRenderMixFlowView(int32_t view_id);
  int32_t MixFlowVisible(MixFlowVisibleReq* request);
  int32_t MixFlowMirror(int32_t view_id);
  int32_t AddFrameView(bool ignored, bool use_player_view, int32_t* out_view_id);
  int32_t CreateTexture(int32_t format, uint32_t* out_texture);
  int32_t DestroyTexture(uint32_t texture);
  int32_t UpdateTextureFrame(std::shared_ptr<vyx::VideoFrame> frame);  // posted
  int32_t SwitchPreviewMirror();
  int32_t SwitchOutputMirror();
  int32_t Snapshot(int32_t count, int32_t interval_ms);  // posted

  // The render state; touched on the plugin's queue only (tests read it through Invoke).
  VideoRenderContext& context() { return *context_; }
  // Runs `body` on the plugin's queue and returns its result (kErrCoreStopped when the queue
  // no longer runs tasks).
  int32_t Invoke(const char* name, const std::function<int32_t()>& body);

 private:
  int32_t Post(const char* name, std::function<void(VideoRenderPlugin&)> body);
  void AddVideoFrame(const std::shared_ptr<vyx::VideoFrame>& frame);
  void SendOutput(std::shared_ptr<vyx::VideoFrame> frame);
  void RaiseEvent(uint32_t event_id);
  // A link takes output and it is not held.
  bool HasOutput() const;
  // Holds the render timer while it has nothing to draw; every posted or invoked task ends here.
  void HoldTimerWhileIdle();

  std::unique_ptr<VideoRenderContext> context_;
  std::vector<std::shared_ptr<PluginLinkInfo>> destinations_;  // queue only
  std::shared_ptr<DispatcherLooperId> looper_id_;              // queue only
  std::atomic<bool> output_held_{false};                       // set from the engine's threads
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_RENDER_PLUGIN_H_
