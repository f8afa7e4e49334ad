// SSE4.1 eight-position SADs of the screen-content line search: multiple-SAD instructions score a
// block row against eight consecutive reference offsets per instruction pair.
#include <smmintrin.h>

#include "codec/h264/encoder/x86/screen_line_search.h"

namespace PikeCommon {
namespace {

__m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Lane j: SAD of the first 8 bytes of `block` against ref bytes j .. j + 7.
__m128i EightSads8(__m128i ref, __m128i block) {
  return _mm_add_epi16(_mm_mpsadbw_epu8(ref, block, 0), _mm_mpsadbw_epu8(ref, block, 5));
}

}  // namespace

uint32_t SadEightPositions16x16_sse41(const uint8_t* block, int32_t block_stride,
                                      const uint8_t* ref, int32_t ref_stride, const uint16_t* costs,
                                      int32_t* best_index) {
  __m128i sads = _mm_setzero_si128();  // at most 65280 per lane
  for (int32_t r = 0; r < 16; ++r) {
    const __m128i b = Load(block + static_cast<intptr_t>(r) * block_stride);
    const uint8_t* row = ref + static_cast<intptr_t>(r) * ref_stride;
    const __m128i r0 = Load(row);
    const __m128i r1 = Load(row + 8);
    sads = _mm_add_epi16(sads, EightSads8(r0, b));
    sads =
        _mm_add_epi16(sads, _mm_add_epi16(_mm_mpsadbw_epu8(r1, b, 2), _mm_mpsadbw_epu8(r1, b, 7)));
  }
  const __m128i c = Load(reinterpret_cast<const uint8_t*>(costs));
  const __m128i zero = _mm_setzero_si128();
  alignas(16) uint32_t sums[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums),
                  _mm_add_epi32(_mm_unpacklo_epi16(sads, zero), _mm_unpacklo_epi16(c, zero)));
  _mm_store_si128(reinterpret_cast<__m128i*>(sums + 4),
                  _mm_add_epi32(_mm_unpackhi_epi16(sads, zero), _mm_unpackhi_epi16(c, zero)));
  int32_t best = 0;
  for (int32_t j = 1; j < 8; ++j) {
    if (sums[j] < sums[best]) best = j;
  }
  *best_index = best;
  return sums[best];
}

uint32_t SadEightPositions8x8_sse41(const uint8_t* block, int32_t block_stride, const uint8_t* ref,
                                    int32_t ref_stride, const uint16_t* costs,
                                    int32_t* best_index) {
  // Saturating sums: with wrapping ones a costly position could come out cheapest.
  __m128i sums = Load(reinterpret_cast<const uint8_t*>(costs));
  for (int32_t r = 0; r < 8; ++r) {
    sums = _mm_adds_epu16(sums, EightSads8(Load(ref + static_cast<intptr_t>(r) * ref_stride),
                                           Load(block + static_cast<intptr_t>(r) * block_stride)));
  }
  const uint32_t min = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(sums)));
  *best_index = static_cast<int32_t>((min >> 16) & 7);
  return min & 0xFFFF;
}

}  // namespace PikeCommon
