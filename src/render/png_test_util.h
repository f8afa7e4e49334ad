// Test helpers: PNG files written with libpng's simplified API, and flat colour pictures.
#ifndef RENDER_PNG_TEST_UTIL_H_
#define RENDER_PNG_TEST_UTIL_H_

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace avcore {

// `pixels` holds width x height samples of `format` (PNG_FORMAT_RGBA, PNG_FORMAT_GRAY ...),
// top row first.
inline bool WritePng(const std::string& path, int width, int height, uint32_t format,
                     const std::vector<uint8_t>& pixels) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  return png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

inline std::vector<uint8_t> SolidRgba(int width, int height, uint8_t r, uint8_t g, uint8_t b,
                                      uint8_t a = 255) {
  std::vector<uint8_t> pixels;
  pixels.reserve(static_cast<size_t>(width) * height * 4);
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {r, g, b, a});
  return pixels;
}

inline bool WriteSolidPng(const std::string& path, int width, int height, uint8_t r, uint8_t g,
                          uint8_t b, uint8_t a = 255) {
  return WritePng(path, width, height, PNG_FORMAT_RGBA, SolidRgba(width, height, r, g, b, a));
}

}  // namespace avcore

#endif  // RENDER_PNG_TEST_UTIL_H_
