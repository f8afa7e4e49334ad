// The preview layer without a screen: presenting copies the picture into memory, where the
// host (or a test) reads it. The size is set by the host like a layer's bounds; the next
// storage allocation of the renderbuffer follows it.
#ifndef PLATFORM_GL_HEADLESS_LAYER_H_
#define PLATFORM_GL_HEADLESS_LAYER_H_

#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

class HeadlessLayer {
 public:
  HeadlessLayer(int32_t width, int32_t height) : width_(width), height_(height) {}

  void SetSize(int32_t width, int32_t height);
  int32_t width() const;
  int32_t height() const;

  // Stores a presented picture: RGBA bytes, `rows_bottom_up` as GL delivers them.
  void Present(const uint8_t* rgba, int32_t width, int32_t height, bool rows_bottom_up);

  // The last presented picture, RGBA, top row first; its size; how often it was presented.
  std::vector<uint8_t> Picture(int32_t* width, int32_t* height) const;
  int32_t present_count() const;

 private:
  mutable std::mutex mutex_;
  int32_t width_;
  int32_t height_;
  std::vector<uint8_t> picture_;
  int32_t picture_width_ = 0;
  int32_t picture_height_ = 0;
  int32_t present_count_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_GL_HEADLESS_LAYER_H_
