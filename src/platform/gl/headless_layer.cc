/*
 * Holds the last presented picture in memory under a mutex, apart from the layer's own size, which
 * SetSize changes without touching the picture. Reading the picture or the count also sets the
 * watched flag that presenters consult.
 */
#include "platform/gl/headless_layer.h"

#include <cstring>

namespace platform {

void HeadlessLayer::SetSize(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
}

int32_t HeadlessLayer::width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}

int32_t HeadlessLayer::height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}

void HeadlessLayer::Present(const uint8_t* rgba, int32_t width, int32_t height,
                            bool rows_bottom_up) {
  if (width <= 0 || height <= 0) return;
  const size_t row = static_cast<size_t>(width) * 4;
  std::lock_guard<std::mutex> lock(mutex_);
  picture_.resize(row * height);
  for (int32_t y = 0; y < height; ++y) {
    // Flips bottom-up input so the stored picture starts with its top row: with height 4, row 0 is
    // taken from source row 3.
    const int32_t src_row = rows_bottom_up ? height - 1 - y : y;
    memcpy(picture_.data() + row * y, rgba + row * src_row, row);
  }
  picture_width_ = width;
  picture_height_ = height;
  ++present_count_;
}

std::vector<uint8_t> HeadlessLayer::Picture(int32_t* width, int32_t* height) const {
  // The flag is mutable so that this const read can switch presenting on; the first call may
  // therefore return an empty picture.
  watched_.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  if (width) *width = picture_width_;
  if (height) *height = picture_height_;
  return picture_;
}

int32_t HeadlessLayer::present_count() const {
  watched_.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  return present_count_;
}

}  // namespace platform
