// The composition engine of the video render plugin. It owns the view tree (three root views
// and numbered layers of views), the id maps that find views and animations, the animation
// engine and the render targets of the main picture, the encoder output and snapshots.
//
// Per frame: prepareRender (queued operations, animations), bindMainTarget, drawVideoLayer
// and drawLayerInRect into the main target, drawPreview or drawLayerToSurface for the display,
// drawOutput for the encoder, snapshot when one is due, endFrame.
//
// Everything runs on the render plugin's queue thread with its GL context current, except
// postOperation, which any thread may call: it pushes onto a lock-free list that the next
// prepareRender takes whole. No lock is held anywhere.
#ifndef RENDER_CANVAS_H_
#define RENDER_CANVAS_H_

#include <GLES3/gl3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "render/render_id_map.h"
#include "render/render_operation.h"

class ShaderLibrary;

namespace platform {
class PixelBuffer;
class PixelBufferPool;
}  // namespace platform

namespace vyx {
class VideoFrame;
}

namespace avcore {

class AnimEngineSync;
class Animation;
class BasicView;
class RenderTarget;
class RenderTargetiOS;
class VideoView;
class View;
class ViewGroup;

class Canvas {
 public:
  static constexpr int32_t kPreviewRootViewId = 1;
  static constexpr int32_t kOutputRootViewId = 2;
  static constexpr int32_t kSnapshotRootViewId = 3;
  static constexpr int32_t kConversionViewId = 99;
  static constexpr int32_t kDisplayModeFit = 1;
  static constexpr int32_t kDisplayModeFill = 2;
  // drawVideoLayer without layer 0.
  static constexpr int32_t kResultNoVideoLayer = 6;

  struct Viewport {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Viewport& o) const {
      return x == o.x && y == o.y && width == o.width && height == o.height;
    }
  };
  // A part of a target in pixels from its bottom left, as GL places it.
  struct PixelRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
  };
  // Receives each output frame with its ownership.
  using OutputCallback = std::function<void(std::unique_ptr<vyx::VideoFrame>)>;

  Canvas(int32_t api_level, bool has_preview);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void initGLState();
  void onChange(int32_t surface_width, int32_t surface_height);
  void setDisplayMode(int32_t mode);
  void setOutputSize(int32_t width, int32_t height);
  void setImageFormat(int32_t format);
  void setOutputCallback(OutputCallback callback) { output_callback_ = std::move(callback); }
  void setPreviewFullFrame(bool full);
  void setOutputRootFullFrame(bool full);

  // Any thread: queued for the next prepareRender.
  void postOperation(std::unique_ptr<RenderOperation> operation);
  // At once: a view's own result for view codes whose view exists, 2 for canvas and animation
  // codes, 3 otherwise. The operation stays with the caller unless a handler took it.
  int32_t applyOperation(std::unique_ptr<RenderOperation>& operation);

  int32_t prepareRender(int64_t ts);
  void bindMainTarget(GLuint* texture, bool clear);
  void endFrame();
  int32_t drawVideoLayer(int64_t ts, float x, float y, float w, float h);
  // 1 when the layer exists (and was drawn), else 0.
  int32_t drawLayerInRect(int32_t layer, int64_t ts, float x, float y, float w, float h,
                          float aspect);
  void drawLayerToSurface(int32_t layer, int64_t ts, float x, float y, float w, float h,
                          float aspect);
  void setLayerVisible(int32_t layer, bool visible);
  void drawPreview();
  // `main_done`: nothing reads the main target again this frame (preview and snapshot are
  // drawn), so the output's overlays may be drawn onto it and the picture read from there.
  void drawOutput(GLuint texture, int64_t pts, int64_t capture_ms, bool main_done = false);
  std::unique_ptr<vyx::VideoFrame> snapshot(int64_t ts);

  // The output's overlays laid into the camera's own picture. When the output passes would
  // only copy the main picture upright and whole beneath overlays that are images, `rect` is
  // the part of the main target they can touch this frame (even edges; empty when they touch
  // nothing) and true is returned: the camera picture needs drawing there alone, under
  // limitDraws(rect), before drawOutputInto.
  bool outputOverlayRect(PixelRect* rect);
  // Limits the draws that follow to `rect` of the bound target; null lifts the limit.
  void limitDraws(const PixelRect* rect);
  // The part of the output picture, rows from its top, that drawOutputInto reads `rect` of the
  // main target into: the part of the camera's picture that has to be drawn there.
  PixelRect pictureRectOf(const PixelRect& rect) const;
  // Draws the overlays into `rect` of the main target, lifts the limit, and hands the encoder a
  // copy of `camera` (NV12, full range, the output's size) with that part read back into it.
  void drawOutputInto(platform::PixelBuffer* camera, const PixelRect& rect, int64_t pts,
                      int64_t capture_ms);

  // State the render plugin and tests read.
  const Viewport& preview_viewport() const { return preview_viewport_; }
  const Viewport& snapshot_viewport() const { return snapshot_viewport_; }
  int32_t snapshot_width() const { return snapshot_width_; }
  int32_t snapshot_height() const { return snapshot_height_; }
  // The snapshot target's texture; 0 before the first snapshot.
  GLuint snapshot_texture() const;
  int32_t output_format() const { return output_format_; }
  int32_t display_mode() const { return display_mode_; }
  bool HasLayer(int32_t layer) const { return layers_.count(layer) != 0; }
  bool LayerShown(int32_t layer) const;
  std::shared_ptr<View> FindView(int32_t view_id) const { return view_ids_.Find(view_id).lock(); }
  std::shared_ptr<Animation> FindAnimation(int32_t id) const {
    return animation_ids_.Find(id).lock();
  }
  const std::map<int32_t, std::shared_ptr<ViewGroup>>& layers() const { return layers_; }

 private:
  struct PendingNode {
    std::unique_ptr<RenderOperation> operation;
    PendingNode* next;
  };

  int32_t dispatchCanvasOperation(std::unique_ptr<RenderOperation>& operation);
  static void UprightInMainTarget(VideoView& view);
  void AddView(std::shared_ptr<View> view);
  void AddAnimation(std::unique_ptr<RenderOperation> operation);
  void StopAnimation(int32_t animation_id);
  std::shared_ptr<BasicView> MakeRootView(int32_t id);
  void ComputeViewports();
  // The snapshot: the output's width and the surface's aspect, or without a surface of any
  // size the output's own size.
  void SetSnapshotSize(int32_t output_width, int32_t output_height);
  // Draws the output picture into the bound output target: the root straight when
  // `nothing_over`, else through the overlay layers and the conversion view.
  void DrawOutputPicture(bool nothing_over, int64_t pts);
  // True when each shown output overlay layer would only copy the picture beneath it, upright,
  // before drawing its views: then drawing the views onto the main target gives the same
  // picture without the passes through the layers' own targets.
  bool OverlaysOnlyAddViews(int32_t width, int32_t height) const;
  std::shared_ptr<ViewGroup> ShownLayer(int32_t layer) const;
  // Draws the output's overlay layers' views onto the main target, in their order.
  void DrawOverlaysOntoMain(int64_t pts);
  // True when the output is the main target's picture as it stands: `texture` is the main
  // target's, the encoder takes pixel buffers, and the root and conversion views would only
  // copy it whole (`root_flips`: the root turns it upside down).
  bool ReadsMainStraight(GLuint texture, bool* root_flips) const;
  // Makes the conversion view, turned as the output format asks.
  void PrepareConversion();

  int32_t surface_width_ = 0;
  int32_t surface_height_ = 0;
  int32_t output_width_ = 0;
  int32_t output_height_ = 0;
  int32_t target_width_ = 0;
  int32_t target_height_ = 0;
  int32_t output_stride_ = 0;
  int32_t output_format_ = 5;
  bool output_flip_pending_ = false;
  // The main target holds the output's overlays of the last frame: cleared at the next bind.
  bool main_holds_overlays_ = false;
  int32_t display_mode_ = kDisplayModeFill;
  Viewport preview_viewport_;
  Viewport snapshot_viewport_;
  int32_t snapshot_width_ = 0;
  int32_t snapshot_height_ = 0;
  [[maybe_unused]] const bool has_preview_;  // given at creation; nothing reads it yet

  // Declared before the views and animations so that they outlive them: views and
  // animations do not own their programs, and animations unregister from the map.
  std::unique_ptr<ShaderLibrary> programs_;
  RenderIdMap<View> view_ids_;
  RenderIdMap<Animation> animation_ids_;
  std::unique_ptr<AnimEngineSync> anim_engine_;
  std::shared_ptr<BasicView> preview_root_view_;
  std::shared_ptr<BasicView> output_root_view_;
  std::shared_ptr<BasicView> snapshot_root_view_;
  std::shared_ptr<BasicView> conversion_view_;
  std::map<int32_t, std::shared_ptr<ViewGroup>> layers_;
  std::unique_ptr<RenderTarget> main_target_;
  std::unique_ptr<RenderTargetiOS> output_target_;
  std::unique_ptr<RenderTarget> snapshot_target_;
  int32_t snapshot_target_width_ = 0;
  int32_t snapshot_target_height_ = 0;
  OutputCallback output_callback_;
  // Output pictures of drawOutputInto, and its read-back's memory.
  static constexpr int32_t kPatchBuffers = 3;
  std::unique_ptr<platform::PixelBufferPool> patch_pool_;
  int32_t patch_pool_width_ = 0;
  int32_t patch_pool_height_ = 0;
  std::vector<uint8_t> patch_scratch_;
  int64_t patch_drops_ = 0;                                // frames dropped for want of a buffer
  std::atomic<PendingNode*> pending_operations_{nullptr};  // newest first; owns its nodes
};

}  // namespace avcore

#endif  // RENDER_CANVAS_H_
