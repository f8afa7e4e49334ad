// Turns a view's picture into a texture: the inner view (id 0, layer 0) draws into an
// off-screen target of the requested size, made again when the size changes. Camera and
// player views use it to get the texture they hand to the host's processing callback.
// Runs on the render thread.
#ifndef RENDER_GPU_FILTER_H_
#define RENDER_GPU_FILTER_H_

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>

#include "render/render_operation.h"

namespace avcore {

class BaseFilter {
 public:
  virtual ~BaseFilter() = default;
  // Draws with `texture` into the current target.
  virtual int32_t DrawDirect(int32_t texture, int32_t width, int32_t height) = 0;
  // Draws with `texture` into the filter's target; the target's texture name.
  virtual GLuint Process(int32_t texture, int32_t width, int32_t height) = 0;
  virtual int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) = 0;
  // As Process, writing the texture name and returning the draw result.
  virtual int32_t Process(int32_t texture, int32_t width, int32_t height, GLuint* out) = 0;
  // As Process, passing `ts` to the inner view.
  virtual GLuint Process(int32_t texture, int32_t width, int32_t height, int64_t ts) = 0;
};

template <typename InnerView>
class GPUFilter : public BaseFilter {
 public:
  GPUFilter() : view_(0, 0) {}

  int32_t DrawDirect(int32_t texture, int32_t width, int32_t height) override {
    view_.SetTexture(texture);
    return view_.Draw(static_cast<float>(width), static_cast<float>(height), 0);
  }
  GLuint Process(int32_t texture, int32_t width, int32_t height) override {
    return Process(texture, width, height, int64_t{0});
  }
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override {
    return view_.HandleOperation(operation);
  }
  int32_t Process(int32_t texture, int32_t width, int32_t height, GLuint* out) override {
    view_.SetTexture(texture);
    return view_.DrawToTarget(width, height, out, 0);
  }
  GLuint Process(int32_t texture, int32_t width, int32_t height, int64_t ts) override {
    GLuint out = 0;
    view_.SetTexture(texture);
    view_.DrawToTarget(width, height, &out, ts);
    return out;
  }

  InnerView& view() { return view_; }

 private:
  InnerView view_;
};

}  // namespace avcore

#endif  // RENDER_GPU_FILTER_H_
