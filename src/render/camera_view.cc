/*
 * Refreshes the inherited texture before each effect draw, and splits incoming operations: effect
 * codes go to the base class, the callback and horizontal mirror stay here, the rest reach the
 * filter.
 */
#include "render/camera_view.h"

namespace avcore {

CameraView::CameraView(int32_t view_id, int32_t layer_id)
    : EffectView(view_id, layer_id), filter_(std::make_unique<GPUFilter<AdaptView>>()) {}

void CameraView::SetShaderLibrary(ShaderLibrary* library) {
  EffectView::SetShaderLibrary(library);
  filter_->view().SetShaderLibrary(library);
}

int32_t CameraView::Render(int64_t ts) {
  // Until the view has a size, neither the filter nor the callback runs.
  if (pixel_width_ < 1 || pixel_height_ < 1) return kOpResultNothingToDraw;
  GLuint texture = filter_->Process(0, pixel_width_, pixel_height_);
  if (process_callback_) texture = process_callback_(texture, pixel_width_, pixel_height_, 0);
  texture_ = static_cast<int32_t>(texture);
  return EffectView::Render(ts);
}

int32_t CameraView::HandleOperation(std::unique_ptr<RenderOperation>& operation) {
  switch (operation->code) {
    case kOpSetEffect:
    case kOpSetEffectAlt:
      return EffectView::HandleOperation(operation);
    case kOpSetFilterCallback:
      // An empty callback switches processing off again.
      process_callback_ = std::move(operation->callback);
      operation.reset();
      return kOpResultHandled;
    case kOpToggleMirrorX:
      ToggleMirrorX();
      return kOpResultHandled;
    case kOpSetImageFile:
      // The filter's own result is dropped, so the caller always sees this code as handled.
      filter_->HandleOperation(operation);
      return kOpResultHandled;
    default:
      return filter_->HandleOperation(operation);
  }
}

}  // namespace avcore
