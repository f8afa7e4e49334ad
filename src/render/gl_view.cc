/*
 * Holds a frame size in points and turns it into a pixel size at layout. setFrame only stores the
 * frame: the pixel getters return the old size until layoutSubviews runs, and 0 before the first
 * layout.
 */
#include "render/gl_view.h"

#include <cmath>

#include "common/rtcore/rtc_base/logging.h"

namespace avcore {

GLView::GLView(float width, float height, float scale, void* display)
    : frame_width_(width), frame_height_(height), content_scale_factor_(scale), display_(display) {
  RTC_LOG(kLogInfo) << "[render][GLView][info] contentScaleFactor " << scale;
}

void GLView::setFrame(float width, float height) {
  std::lock_guard<std::mutex> lock(lock_);
  frame_width_ = width;
  frame_height_ = height;
}

void GLView::layoutSubviews() {
  std::shared_ptr<avbase::ViewDelegate> delegate;
  int32_t width, height;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Rounding up keeps a partly covered pixel: 100.5 points at scale 1.5 are 150.75, so 151
    // pixels.
    display_width_ = static_cast<int32_t>(std::ceil(frame_width_ * content_scale_factor_));
    display_height_ = static_cast<int32_t>(std::ceil(frame_height_ * content_scale_factor_));
    width = display_width_;
    height = display_height_;
    // The strong reference keeps the delegate alive through the call below; an unset or destroyed
    // delegate gives null and is skipped.
    delegate = view_delegate_.lock();
  }
  if (delegate) delegate->OnDisplaySizeChanged(width, height);
}

void GLView::setViewDelegate(std::weak_ptr<avbase::ViewDelegate> delegate) {
  std::lock_guard<std::mutex> lock(lock_);
  view_delegate_ = std::move(delegate);
}

void* GLView::getDisplay() {
  std::lock_guard<std::mutex> lock(lock_);
  return display_;
}

int32_t GLView::getDisplayWidth() {
  std::lock_guard<std::mutex> lock(lock_);
  return display_width_;
}

int32_t GLView::getDisplayHeight() {
  std::lock_guard<std::mutex> lock(lock_);
  return display_height_;
}

}  // namespace avcore
