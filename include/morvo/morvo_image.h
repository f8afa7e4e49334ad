// A picture of the public interface: 8-bit R, G, B, A pixels with straight (not premultiplied)
// alpha, top row first, rows of bytesPerRow bytes. An image with no pixels stands for "no
// image".
#ifndef MORVO_MORVO_IMAGE_H_
#define MORVO_MORVO_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morvo/morvo_export.h"

// Larger sides are refused: width x height x 4 must stay a sane allocation.
constexpr int32_t kMorvoImageMaxSide = 16384;

struct MORVO_EXPORT MorvoImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;

  bool empty() const { return pixels.empty() || width <= 0 || height <= 0; }

  // A transparent image of the size; empty for a size outside 1 to kMorvoImageMaxSide.
  static MorvoImage Blank(int32_t width, int32_t height);
  // A PNG file or PNG bytes; empty when they cannot be read or are too large.
  static MorvoImage ImageWithContentsOfFile(const std::string& path);
  static MorvoImage ImageWithPngData(const uint8_t* data, size_t size);
};

#endif  // MORVO_MORVO_IMAGE_H_
