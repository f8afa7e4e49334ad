#include "morvo/morvo_image.h"

#include <png.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Deflate expands its input at most about 1032 times (a 258-byte match in two bits).
constexpr uint64_t kMaxDeflateRatio = 1032;

// True when `data_size` bytes of PNG could hold the picture: every pixel takes at least one
// bit once inflated. Checked before allocating, so that a large header over a few bytes of
// data is refused at once instead of after filling a picture of up to 1 GiB.
bool DataCanHoldPicture(const png_image& image, uint64_t data_size) {
  const uint64_t min_inflated = (static_cast<uint64_t>(image.width) * image.height + 7) / 8;
  return data_size * kMaxDeflateRatio >= min_inflated;
}

// Finishes a libpng read into an RGBA image; `image` was begun by the caller over `data_size`
// bytes of PNG.
MorvoImage FinishRead(png_image* image, uint64_t data_size) {
  MorvoImage result;
  if (PNG_IMAGE_FAILED(*image)) {
    png_image_free(image);
    return result;
  }
  if (image->width < 1 || image->height < 1 || image->width > kMorvoImageMaxSide ||
      image->height > kMorvoImageMaxSide || !DataCanHoldPicture(*image, data_size)) {
    png_image_free(image);
    return result;
  }
  image->format = PNG_FORMAT_RGBA;
  // Without a gamma chunk libpng takes 16-bit samples as linear light and brightens them when
  // it makes 8-bit values; a PNG's samples are sRGB values whatever their depth.
  image->flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(*image));
  if (!png_image_finish_read(image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(image);
    return result;
  }
  result.width = static_cast<int32_t>(image->width);
  result.height = static_cast<int32_t>(image->height);
  result.bytesPerRow = result.width * 4;
  result.pixels = std::move(pixels);
  return result;
}

}  // namespace

MorvoImage MorvoImage::Blank(int32_t width, int32_t height) {
  MorvoImage image;
  if (width < 1 || height < 1 || width > kMorvoImageMaxSide || height > kMorvoImageMaxSide)
    return image;
  image.width = width;
  image.height = height;
  image.bytesPerRow = width * 4;
  image.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  return image;
}

MorvoImage MorvoImage::ImageWithContentsOfFile(const std::string& path) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || !png_image_begin_read_from_file(&image, path.c_str())) return MorvoImage();
  return FinishRead(&image, size);
}

MorvoImage MorvoImage::ImageWithPngData(const uint8_t* data, size_t size) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!data || size == 0 || !png_image_begin_read_from_memory(&image, data, size))
    return MorvoImage();
  return FinishRead(&image, size);
}
