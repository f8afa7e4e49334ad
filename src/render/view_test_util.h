// Test fixture for views: a GL context, the shader library and a helper that draws a view
// into a cleared off-screen target and reads the picture back top row first.
#ifndef RENDER_VIEW_TEST_UTIL_H_
#define RENDER_VIEW_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/gl_test_util.h"
#include "render/render_target.h"
#include "render/shader_library.h"
#include "render/view.h"

namespace avcore {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // top row first
  const uint8_t* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

class ViewGlTest : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    library_ = std::make_unique<ShaderLibrary>();
  }
  void TearDown() override {
    if (target_) target_->ReleaseTarget();
    target_.reset();
    if (library_) library_->ReleasePrograms();
    library_.reset();
    GlTest::TearDown();
  }

  // Draws `view` with a parent of width x height into a cleared target of that size.
  Picture DrawView(View* view, int width, int height, int32_t* result = nullptr) {
    if (!target_ || target_->width() != width || target_->height() != height) {
      if (target_) target_->ReleaseTarget();
      target_ = std::make_unique<RenderTarget>();
      target_->Init(width, height);
    }
    target_->BindSelf(true);
    const int32_t drawn = view->Draw(static_cast<float>(width), static_cast<float>(height), 0);
    if (result) *result = drawn;
    std::vector<uint8_t> rgba(target_->GetBufferSize());
    target_->FetchABGR(rgba.data());
    target_->Restore();
    Picture picture{width, height, std::vector<uint8_t>(rgba.size())};
    const size_t row = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
      std::copy(rgba.begin() + row * (height - 1 - y), rgba.begin() + row * (height - y),
                picture.rgba.begin() + row * y);
    }
    return picture;
  }

  std::unique_ptr<ShaderLibrary> library_;
  std::unique_ptr<RenderTarget> target_;
};

inline std::unique_ptr<RenderOperation> MakeOperation(int32_t code, std::vector<float> values = {},
                                                      std::vector<int32_t> ints = {}) {
  auto op = std::make_unique<RenderOperation>();
  op->code = code;
  op->values = std::move(values);
  op->ints = std::move(ints);
  return op;
}

// Each channel within `tolerance` of (r, g, b).
inline testing::AssertionResult ColourNear(const uint8_t* p, int r, int g, int b,
                                           int tolerance = 6) {
  if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
      std::abs(p[2] - b) <= tolerance) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "got (" << int{p[0]} << ", " << int{p[1]} << ", " << int{p[2]} << ") for (" << r << ", "
         << g << ", " << b << ")";
}

}  // namespace avcore

#endif  // RENDER_VIEW_TEST_UTIL_H_
