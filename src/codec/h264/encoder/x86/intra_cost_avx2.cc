// AVX2 combined intra cost of a luma 16x16 block by SAD: as the SSSE3 kernel, on two rows per
// register (the prediction's pitch of 16 makes two of its rows one 32-byte store).
#include <immintrin.h>

#define MORVO_INTRA_ABS16(x) _mm_abs_epi16(x)
#include "codec/h264/encoder/x86/intra_cost.h"
#include "codec/h264/encoder/x86/intra_cost_body.inc"

namespace PikeCommon {

int32_t PikeIntraPred16x16BestSad_avx2(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                       const uint8_t* source, int32_t source_stride,
                                       int32_t* best_mode, int32_t lambda, uint8_t* prediction) {
  const intptr_t rs = reconstructed_stride, ss = source_stride;
  const __m128i top_row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reconstructed - rs));
  int32_t left_sum = 0;
  for (int y = 0; y < 16; ++y) left_sum += reconstructed[y * rs - 1];
  const int32_t dc =
      (HorizontalSum(_mm_sad_epu8(top_row, _mm_setzero_si128())) + left_sum + 16) >> 5;
  const __m256i top = _mm256_broadcastsi128_si256(top_row);
  const __m256i dc_rows = _mm256_set1_epi8(static_cast<char>(dc));
  __m256i vertical = _mm256_setzero_si256(), horizontal = vertical, dc_sad = vertical;
  for (int y = 0; y < 16; y += 2) {
    const __m256i rows = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + y * ss))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + (y + 1) * ss)), 1);
    const __m256i left =
        _mm256_set_m128i(_mm_set1_epi8(static_cast<char>(reconstructed[(y + 1) * rs - 1])),
                         _mm_set1_epi8(static_cast<char>(reconstructed[y * rs - 1])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prediction + 16 * y), left);
    vertical = _mm256_add_epi32(vertical, _mm256_sad_epu8(rows, top));
    horizontal = _mm256_add_epi32(horizontal, _mm256_sad_epu8(rows, left));
    dc_sad = _mm256_add_epi32(dc_sad, _mm256_sad_epu8(rows, dc_rows));
  }
  auto total = [](__m256i v) {
    return HorizontalSum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  };
  const int32_t best = ChooseVerticalFirst(total(vertical), total(horizontal) + 2 * lambda,
                                           total(dc_sad) + 2 * lambda, best_mode);
  if (*best_mode != 1) {
    const __m256i fill = *best_mode == 2 ? dc_rows : top;
    for (int y = 0; y < 16; y += 2)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(prediction + 16 * y), fill);
  }
  return best;
}

}  // namespace PikeCommon
