// The preview layer without a screen: presenting copies the picture into memory, where the
// host (or a test) reads it. The size is set by the host like a layer's bounds; the next
// storage allocation of the renderbuffer follows it.
//
// Nobody sees a layer without a screen until a host asks for its pictures: by reading one, or
// the count, or with SetWatched. Until then the render loop neither draws the preview into it
// nor reads its pixels back, which on a software rasteriser is most of a frame's cost.
#ifndef PLATFORM_GL_HEADLESS_LAYER_H_
#define PLATFORM_GL_HEADLESS_LAYER_H_

#include <atomic>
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
  // Either call asks for the pictures from then on.
  std::vector<uint8_t> Picture(int32_t* width, int32_t* height) const;
  int32_t present_count() const;

  // Whether a host wants the pictures; false stops the preview's work again.
  void SetWatched(bool watched) { watched_.store(watched, std::memory_order_relaxed); }
  bool watched() const { return watched_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  int32_t width_;
  int32_t height_;
  std::vector<uint8_t> picture_;
  int32_t picture_width_ = 0;
  int32_t picture_height_ = 0;
  int32_t present_count_ = 0;
  mutable std::atomic<bool> watched_{false};
};

}  // namespace platform

#endif  // PLATFORM_GL_HEADLESS_LAYER_H_
