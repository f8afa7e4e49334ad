// Border expansion with 16-byte stores of broadcast edge samples: first the left and right
// margins of every picture row, then whole expanded rows (margins included, which carries the
// corners) copied into the margins above and below.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/expand_picture_x86.h"

namespace PikeCommon {
namespace {

template <int32_t kBorder>
void Expand(uint8_t* plane, int32_t stride, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  uint8_t* row = plane;
  for (int32_t y = 0; y < height; ++y, row += stride) {
    const __m128i left = _mm_set1_epi8(static_cast<char>(row[0]));
    const __m128i right = _mm_set1_epi8(static_cast<char>(row[width - 1]));
    for (int32_t x = 0; x < kBorder; x += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row - kBorder + x), left);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + width + x), right);
    }
  }
  // The expanded row spans width + 2 * kBorder >= 16 + kBorder bytes, so a last store moved
  // back to end at the row's end covers any remainder.
  const int32_t span = width + 2 * kBorder;
  uint8_t* first = plane - kBorder;
  uint8_t* last = plane + static_cast<intptr_t>(height - 1) * stride - kBorder;
  for (int32_t i = 1; i <= kBorder; ++i) {
    uint8_t* above = first - static_cast<intptr_t>(i) * stride;
    uint8_t* below = last + static_cast<intptr_t>(i) * stride;
    for (int32_t x = 0; x < span; x += 16) {
      const int32_t at = x + 16 <= span ? x : span - 16;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(above + at),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + at)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(below + at),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + at)));
    }
  }
}

}  // namespace

void ExpandPictureLuma_sse2(uint8_t* plane, int32_t stride, int32_t width, int32_t height) {
  Expand<32>(plane, stride, width, height);
}
void ExpandPictureChromaUnalign_sse2(uint8_t* plane, int32_t stride, int32_t width,
                                     int32_t height) {
  Expand<16>(plane, stride, width, height);
}
void ExpandPictureChromaAlign_sse2(uint8_t* plane, int32_t stride, int32_t width, int32_t height) {
  Expand<16>(plane, stride, width, height);
}

}  // namespace PikeCommon
