/*
 * Shows video frames through an effect, by one of two paths. Normally the filter renders the inner
 * view into a texture, the callback may swap that texture, and the base class draws it. When
 * DrawsDirect finds that this would be a plain copy, the inner view draws straight to the target.
 * Frame operations feed the inner view and refresh the side data that the callback reads.
 */
#include "render/player_view2.h"

#include <GLES3/gl3.h>

#include <cstring>

namespace avcore {

PlayerView2::PlayerView2(int32_t view_id, int32_t layer_id)
    : EffectView(view_id, layer_id), filter_(std::make_unique<GPUFilter<VideoView>>()) {}

void PlayerView2::SetShaderLibrary(ShaderLibrary* library) {
  EffectView::SetShaderLibrary(library);
  // The inner view sits inside the filter, so the library has to be passed on to it as well.
  filter_->view().SetShaderLibrary(library);
}

int32_t PlayerView2::Render(int64_t ts) {
  if (pixel_width_ < 1 || pixel_height_ < 1) return kOpResultNothingToDraw;
  if (DrawsDirect()) {
    // The effect would copy the inner view's picture 1:1 and upside down: the inner view draws
    // it so, straight into the current target, and the copy (a full-frame pass) is saved.
    VideoView& inner = filter_->view();
    inner.SetClipFlipY(true);
    const int32_t result = filter_->DrawDirect(0, pixel_width_, pixel_height_);
    // Reset at once, because the off-screen path uses the same inner view and needs it unflipped.
    inner.SetClipFlipY(false);
    return result;
  }
  GLuint texture = filter_->Process(0, pixel_width_, pixel_height_, ts);
  if (process_callback_) {
    // The pointer leads into this object: it is valid only while the view lives, and the next
    // frame operation overwrites what it points at.
    texture = process_callback_(texture, pixel_width_, pixel_height_,
                                static_cast<int64_t>(reinterpret_cast<intptr_t>(&side_data_)));
  }
  texture_ = static_cast<int32_t>(texture);
  return EffectView::Render(ts);
}

bool PlayerView2::DrawsDirect() {
  // A callback without an activity test counts as active.
  if (process_callback_ && (!process_callback_active_ || process_callback_active_())) return false;
  if (!plain_effect() || !filter_->view().CoversViewport()) return false;
  // 1:1 only: the copy scales the inner picture to the viewport otherwise.
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // Elements 2 and 3 are the viewport's width and height.
  return viewport[2] == pixel_width_ && viewport[3] == pixel_height_;
}

int32_t PlayerView2::HandleOperation(std::unique_ptr<RenderOperation>& operation) {
  switch (operation->code) {
    case kOpSetEffect:
    case kOpSetEffectAlt:
      return EffectView::HandleOperation(operation);
    case kOpSetFilterCallback:
      process_callback_ = std::move(operation->callback);
      process_callback_active_ = std::move(operation->callback_active);
      operation.reset();
      return kOpResultHandled;
    case kOpSetImageFile:
    case kOpToggleMirrorX:
    case kOpToggleMirrorY:
      filter_->HandleOperation(operation);
      return kOpResultHandled;
    case kOpSetFrame:
      if (!operation->frame) return kOpResultUnknown;
      side_data_.present = operation->frame->hasSideData ? 1 : 0;
      // Copied before the filter gets the operation, which it may consume. A frame without side
      // data leaves the old bytes in place, so readers must check `present` first.
      if (side_data_.present) {
        memcpy(side_data_.data, operation->frame->sideData, sizeof(side_data_.data));
      }
      filter_->HandleOperation(operation);
      return kOpResultHandled;
    default:
      return kOpResultHandled;
  }
}

}  // namespace avcore
