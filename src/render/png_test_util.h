// Test helpers: PNG files written with libpng's simplified API, and flat colour pictures.
#ifndef RENDER_PNG_TEST_UTIL_H_
#define RENDER_PNG_TEST_UTIL_H_

#include <png.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace avcore {

// `pixels` holds width x height samples of `format` (PNG_FORMAT_RGBA, PNG_FORMAT_GRAY ...),
// top row first.
inline bool WritePng(const std::string& path, int width, int height, uint32_t format,
                     const std::vector<uint8_t>& pixels) {
  // The zero fill also clears the struct's opaque pointer, which libpng wants null before a
  // simplified write.
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  // The first 0 asks for no conversion to 8 bits, the second for a row stride worked out from
  // width and format. `pixels` must therefore be tightly packed, 16 bytes for a 2 x 2 RGBA
  // picture; its length is not checked here.
  return png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

inline std::vector<uint8_t> SolidRgba(int width, int height, uint8_t r, uint8_t g, uint8_t b,
                                      uint8_t a = 255) {
  std::vector<uint8_t> pixels;
  // Widening `width` first makes the product a size_t. A 2 x 3 picture reserves 24 bytes, so the
  // inserts below do not reallocate.
  pixels.reserve(static_cast<size_t>(width) * height * 4);
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {r, g, b, a});
  return pixels;
}

inline bool WriteSolidPng(const std::string& path, int width, int height, uint8_t r, uint8_t g,
                          uint8_t b, uint8_t a = 255) {
  return WritePng(path, width, height, PNG_FORMAT_RGBA, SolidRgba(width, height, r, g, b, a));
}

// The libpng write of EncodePng16; apart, so that no local changes across its setjmp.
struct Png16Job {
  int width, height, color_type;
  size_t stride;                     // bytes a row
  // Both pointers are borrowed: the vectors have to outlive the WritePng16Rows call.
  const std::vector<uint8_t>* rows;  // big-endian samples
  std::vector<uint8_t>* out;
};

inline bool WritePng16Rows(const Png16Job* job) {
  // With null handlers libpng falls back on its own, whose error path jumps to png_jmpbuf.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // A null `info` stands for either creation failing; destroying through a pointer to a null `png`
  // does nothing.
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Zero on the first pass, non-zero when a libpng error further down jumps back here; both
  // structs are then freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // Output is appended to the job's vector, so bytes written before an error stay there and
  // EncodePng16 has to drop them. Memory needs no flushing.
  png_set_write_fn(
      png, job->out,
      [](png_structp p, png_bytep data, size_t length) {
        auto* to = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        to->insert(to->end(), data, data + length);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, static_cast<png_uint_32>(job->width),
               static_cast<png_uint_32>(job->height), 16, job->color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int row = 0; row < job->height; ++row) {
    // Without interlacing one pass over the rows is enough. Three RGBA pixels make a stride of 24
    // bytes, so row 2 starts at byte 48.
    png_write_row(png, job->rows->data() + static_cast<size_t>(row) * job->stride);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// A 16-bit PNG of `color_type` (PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB_ALPHA ...) with no
// gAMA, sRGB or iCCP chunk: `samples` are the 16-bit values, top row first. Empty on failure.
inline std::vector<uint8_t> EncodePng16(int width, int height, int color_type,
                                        const std::vector<uint16_t>& samples) {
  const size_t per_pixel = color_type == PNG_COLOR_TYPE_GRAY         ? 1
                           : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                           : color_type == PNG_COLOR_TYPE_RGB        ? 3
                                                                     : 4;
  // Zero-filled, so missing samples come out as 0; surplus ones are ignored by the loop bound.
  std::vector<uint8_t> rows(static_cast<size_t>(width) * height * per_pixel * 2);
  for (size_t i = 0; i < rows.size() / 2 && i < samples.size(); ++i) {
    // 0x1234 is stored as 0x12, 0x34.
    rows[2 * i] = static_cast<uint8_t>(samples[i] >> 8);  // PNG samples are big-endian
    rows[2 * i + 1] = static_cast<uint8_t>(samples[i]);
  }
  std::vector<uint8_t> out;
  const Png16Job job{width, height, color_type, static_cast<size_t>(width) * per_pixel * 2,
                     &rows, &out};
  // Partial output is discarded, which lets an empty result mean failure.
  if (!WritePng16Rows(&job)) return {};
  return out;
}

inline bool WritePng16(const std::string& path, int width, int height, int color_type,
                       const std::vector<uint16_t>& samples) {
  const std::vector<uint8_t> bytes = EncodePng16(width, height, color_type, samples);
  // Returning before the file is opened leaves an existing file at `path` untouched.
  if (bytes.empty()) return false;
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // A failed open also ends here as false, because writing to such a stream does nothing.
  return static_cast<bool>(file);
}

}  // namespace avcore

#endif  // RENDER_PNG_TEST_UTIL_H_
