// SSSE3 combined intra costs by SAD: a luma 16x16 block, whose horizontal prediction is written
// row by row while it is costed (the DC or vertical prediction replaces it when chosen), and the
// two 8x8 chroma blocks, costed two rows at a time without writing a prediction.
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

namespace {

// Adds one chroma block's vertical, horizontal and DC SADs (two 64-bit partial sums each).
void AddChromaSads(const uint8_t* rec, intptr_t rs, const uint8_t* src, intptr_t ss,
                   __m128i* vertical, __m128i* horizontal, __m128i* dc) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rec - rs));
  const __m128i left =
      _mm_setr_epi8(static_cast<char>(rec[-1]), static_cast<char>(rec[rs - 1]),
                    static_cast<char>(rec[2 * rs - 1]), static_cast<char>(rec[3 * rs - 1]),
                    static_cast<char>(rec[4 * rs - 1]), static_cast<char>(rec[5 * rs - 1]),
                    static_cast<char>(rec[6 * rs - 1]), static_cast<char>(rec[7 * rs - 1]), 0, 0, 0,
                    0, 0, 0, 0, 0);
  // Sums of the first and last four samples above and to the left, in the two 64-bit lanes.
  const __m128i top_sums = _mm_sad_epu8(_mm_unpacklo_epi32(top, zero), zero);
  const __m128i left_sums = _mm_sad_epu8(_mm_unpacklo_epi32(left, zero), zero);
  const int32_t t0 = _mm_cvtsi128_si32(top_sums),
                t1 = _mm_cvtsi128_si32(_mm_srli_si128(top_sums, 8));
  const int32_t l0 = _mm_cvtsi128_si32(left_sums);
  const int32_t l1 = _mm_cvtsi128_si32(_mm_srli_si128(left_sums, 8));
  // The four quarters' DC values, each row of a quarter pair twice over (two rows per register).
  auto splat = [](int32_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v) * 0x01010101u);
  };
  const int32_t d0 = splat((t0 + l0 + 4) >> 3), d1 = splat((t1 + 2) >> 2);
  const int32_t d2 = splat((l1 + 2) >> 2), d3 = splat((t1 + l1 + 4) >> 3);
  const __m128i dc_upper = _mm_setr_epi32(d0, d1, d0, d1);
  const __m128i dc_lower = _mm_setr_epi32(d2, d3, d2, d3);
  const __m128i top_pair = _mm_unpacklo_epi64(top, top);
  // Left sample 2k eight times, then 2k + 1.
  __m128i row_pick = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  for (int32_t y = 0; y < 8; y += 2) {
    const __m128i rows =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * ss)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (y + 1) * ss)));
    *vertical = _mm_add_epi64(*vertical, _mm_sad_epu8(rows, top_pair));
    *horizontal = _mm_add_epi64(*horizontal, _mm_sad_epu8(rows, _mm_shuffle_epi8(left, row_pick)));
    *dc = _mm_add_epi64(*dc, _mm_sad_epu8(rows, y < 4 ? dc_upper : dc_lower));
    row_pick = _mm_add_epi8(row_pick, _mm_set1_epi8(2));
  }
}

}  // namespace

int32_t PikeIntraPredChroma8x8BestSad_ssse3(const uint8_t* cb_reconstructed,
                                            int32_t reconstructed_stride, const uint8_t* cb_source,
                                            int32_t source_stride, int32_t* best_mode,
                                            int32_t lambda, int16_t*,
                                            const uint8_t* cr_reconstructed,
                                            const uint8_t* cr_source) {
  const intptr_t rs = reconstructed_stride, ss = source_stride;
  __m128i vertical = _mm_setzero_si128(), horizontal = vertical, dc = vertical;
  AddChromaSads(cb_reconstructed, rs, cb_source, ss, &vertical, &horizontal, &dc);
  AddChromaSads(cr_reconstructed, rs, cr_source, ss, &vertical, &horizontal, &dc);
  int32_t choice;
  const int32_t best =
      ChooseVerticalFirst(HorizontalSum(vertical) + 2 * lambda,
                          HorizontalSum(horizontal) + 2 * lambda, HorizontalSum(dc), &choice);
  *best_mode = 2 - choice;  // chroma numbers: 0 DC, 1 horizontal, 2 vertical
  return best;
}

}  // namespace PikeCommon
