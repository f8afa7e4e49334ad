// SSSE3 combined intra cost of a luma 16x16 block by SAD. The horizontal prediction is written
// row by row while it is costed; the DC or vertical prediction replaces it when chosen.
#include <tmmintrin.h>

#define MORVO_INTRA_ABS16(x) _mm_abs_epi16(x)
#include "codec/h264/encoder/x86/intra_cost.h"
#include "codec/h264/encoder/x86/intra_cost_body.inc"

namespace PikeCommon {

int32_t PikeIntraPred16x16BestSad_ssse3(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                        const uint8_t* source, int32_t source_stride,
                                        int32_t* best_mode, int32_t lambda, uint8_t* prediction) {
  const intptr_t rs = reconstructed_stride, ss = source_stride;
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reconstructed - rs));
  int32_t left_sum = 0;
  for (int y = 0; y < 16; ++y) left_sum += reconstructed[y * rs - 1];
  const int32_t dc = (HorizontalSum(_mm_sad_epu8(top, zero)) + left_sum + 16) >> 5;
  const __m128i dc_row = _mm_set1_epi8(static_cast<char>(dc));
  __m128i vertical = zero, horizontal = zero, dc_sad = zero;
  for (int y = 0; y < 16; ++y) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + y * ss));
    const __m128i left = _mm_shuffle_epi8(_mm_cvtsi32_si128(reconstructed[y * rs - 1]), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prediction + 16 * y), left);
    vertical = _mm_add_epi32(vertical, _mm_sad_epu8(row, top));
    horizontal = _mm_add_epi32(horizontal, _mm_sad_epu8(row, left));
    dc_sad = _mm_add_epi32(dc_sad, _mm_sad_epu8(row, dc_row));
  }
  const int32_t best =
      ChooseVerticalFirst(HorizontalSum(vertical), HorizontalSum(horizontal) + 2 * lambda,
                          HorizontalSum(dc_sad) + 2 * lambda, best_mode);
  if (*best_mode != 1) {
    const __m128i fill = *best_mode == 2 ? dc_row : top;
    for (int y = 0; y < 16; ++y)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(prediction + 16 * y), fill);
  }
  return best;
}

}  // namespace PikeCommon
