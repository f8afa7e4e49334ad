// The plain preview view of the GL path: it stands for the host's on-screen view, whose
// layer is the display handed to the render plugin. On every layout it measures its
// drawable size in pixels (frame size x scale, rounded up) and reports it to its owner
// through a delegate held weakly; the delegate is called outside the view's lock, so it may
// call back into the view. Layout runs on the host's main thread; the getters may be called
// from the render thread.
#ifndef RENDER_GL_VIEW_H_
#define RENDER_GL_VIEW_H_

#include <cstdint>
#include <memory>
#include <mutex>

namespace avbase {

class ViewDelegate {
 public:
  virtual ~ViewDelegate() = default;
  // The new drawable size in pixels.
  virtual void OnDisplaySizeChanged(int32_t width, int32_t height) = 0;
};

}  // namespace avbase

namespace avcore {

class GLView {
 public:
  // A view of `width` x `height` points on a screen of `scale` pixels a point; `display` is
  // the layer that shows its pictures (a platform::HeadlessLayer here).
  GLView(float width, float height, float scale, void* display);

  void setFrame(float width, float height);
  void layoutSubviews();
  void setViewDelegate(std::weak_ptr<avbase::ViewDelegate> delegate);
  void* getDisplay();
  int32_t getDisplayWidth();
  int32_t getDisplayHeight();

 private:
  std::mutex lock_;
  float frame_width_;
  float frame_height_;
  const float content_scale_factor_;
  void* display_;
  int32_t display_width_ = 0;
  int32_t display_height_ = 0;
  std::weak_ptr<avbase::ViewDelegate> view_delegate_;
};

}  // namespace avcore

#endif  // RENDER_GL_VIEW_H_
