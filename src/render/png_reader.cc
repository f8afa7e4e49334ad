#include "render/png_reader.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "logging/log_printf.h"
#include "platform/system/paths.h"

namespace avcore {
namespace {

constexpr char kTag[] = "PngReader";

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

std::shared_ptr<DrawBitmap> PngReader(const std::string& path) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  const std::unique_ptr<FILE, FileCloser> file(platform::OpenRegularFile(path));
  if (!file || !png_image_begin_read_from_stdio(&image, file.get())) {
    VYX_LOG(rtc::kLogDebug, kTag, "read png head failed!! %s", path.c_str());
    VYX_LOG(rtc::kLogDebug, kTag, "%x, %s", image.warning_or_error, image.message);
    png_image_free(&image);
    return nullptr;
  }
  // Bound the size before allocating: width x height x 4 of a hostile header overflows
  // 32 bits and would give a short buffer that the decoder then overruns.
  if (image.width < 1 || image.height < 1 || image.width > kPngMaxSide ||
      image.height > kPngMaxSide) {
    VYX_LOG(rtc::kLogDebug, kTag, "read png failed!!");
    png_image_free(&image);
    return nullptr;
  }
  image.format = PNG_FORMAT_RGBA;
  // Without a gamma chunk libpng takes 16-bit samples as linear light and brightens them when
  // it makes 8-bit values; a PNG's samples are sRGB values whatever their depth.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  const size_t pixel_count = static_cast<size_t>(image.width) * image.height;
  std::unique_ptr<uint8_t, FreeDeleter> pixels(static_cast<uint8_t*>(malloc(pixel_count * 4)));
  if (!pixels || !png_image_finish_read(&image, nullptr, pixels.get(), 0, nullptr)) {
    VYX_LOG(rtc::kLogDebug, kTag, "read png failed!!");
    png_image_free(&image);
    return nullptr;
  }
  uint8_t* p = pixels.get();
  for (size_t i = 0; i < pixel_count; ++i, p += 4) {
    const unsigned alpha = p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * alpha / 255);
  }
  const int32_t width = static_cast<int32_t>(image.width);
  const int32_t height = static_cast<int32_t>(image.height);
  png_image_free(&image);
  return std::make_shared<DrawBitmap>(pixels.release(), width, width, height);
}

}  // namespace avcore
