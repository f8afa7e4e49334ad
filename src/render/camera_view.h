// An effect view over the camera path: each frame an inner adapt view draws its textures
// off-screen, the host's processing callback (when set) may replace the result, and the
// effect program shows it. Adapt-view operations reach the inner view. Render thread.
#ifndef RENDER_CAMERA_VIEW_H_
#define RENDER_CAMERA_VIEW_H_

#include "render/adapt_view.h"
#include "render/effect_view.h"
#include "render/gpu_filter.h"

namespace avcore {

class CameraView : public EffectView {
 public:
  CameraView(int32_t view_id, int32_t layer_id);

  void SetShaderLibrary(ShaderLibrary* library) override;
  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;

  AdaptView& inner_view() { return filter_->view(); }

 private:
  std::unique_ptr<GPUFilter<AdaptView>> filter_;
  FilterCallback process_callback_;
};

}  // namespace avcore

#endif  // RENDER_CAMERA_VIEW_H_
