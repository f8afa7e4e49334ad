#include "api/services/morvo_image.h"

#include <png.h>

#include <cstring>

namespace {

// Finishes a libpng read into an RGBA image; `image` was begun by the caller.
MorvoImage FinishRead(png_image* image) {
  MorvoImage result;
  if (PNG_IMAGE_FAILED(*image)) {
    png_image_free(image);
    return result;
  }
  if (image->width < 1 || image->height < 1 || image->width > kMorvoImageMaxSide ||
      image->height > kMorvoImageMaxSide) {
    png_image_free(image);
    return result;
  }
  image->format = PNG_FORMAT_RGBA;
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
  if (!png_image_begin_read_from_file(&image, path.c_str())) return MorvoImage();
  return FinishRead(&image);
}

MorvoImage MorvoImage::ImageWithPngData(const uint8_t* data, size_t size) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!data || size == 0 || !png_image_begin_read_from_memory(&image, data, size))
    return MorvoImage();
  return FinishRead(&image);
}
