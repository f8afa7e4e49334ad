// An RGBA picture in memory for image views, effect views and adornment frames: 4 bytes a
// pixel in R, G, B, A order, top row first. Shared through a shared pointer; the pixels are
// freed with free when the last holder goes.
#ifndef RENDER_DRAW_BITMAP_H_
#define RENDER_DRAW_BITMAP_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace avcore {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

struct DrawBitmap {
  // Takes over `data`, a malloc'ed block of at least row_length x height x 4 bytes.
  DrawBitmap(uint8_t* data, int32_t bitmap_width, int32_t bitmap_row_length, int32_t bitmap_height)
      : pixels(data), width(bitmap_width), row_length(bitmap_row_length), height(bitmap_height) {}

  std::unique_ptr<uint8_t, FreeDeleter> pixels;
  int32_t width;
  int32_t row_length;  // pixels
  int32_t height;
};

}  // namespace avcore

#endif  // RENDER_DRAW_BITMAP_H_
