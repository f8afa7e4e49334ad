// SSE2 16x16 SA8D. Each quadrant's body keeps the 8x8 difference block in eight registers:
// three vertical butterfly stages across them, two horizontal stages by word swaps, and the last
// horizontal stage as |a + b| + |a - b| = 2 max(|a|, |b|). The quadrant sums are added in 32-bit
// lanes: 16-bit saturating lanes would cap extreme inputs below the exact value.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/sample_sa8d.h"

namespace PikeCommon {
namespace {

inline void Butterfly(__m128i& a, __m128i& b) {
  const __m128i sum = _mm_add_epi16(a, b);
  b = _mm_sub_epi16(a, b);
  a = sum;
}

// Sums where `mask` is set, (swapped - x) elsewhere: one butterfly stage between lane pairs.
inline __m128i HorizontalStage(__m128i x, __m128i swapped, __m128i mask) {
  return _mm_or_si128(_mm_and_si128(mask, _mm_add_epi16(x, swapped)),
                      _mm_andnot_si128(mask, _mm_sub_epi16(swapped, x)));
}

// Sum of |coefficient| of one 8x8 quadrant, in four 32-bit lanes.
__m128i Sa8dBody(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                 intptr_t second_stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i d[8];
  for (int y = 0; y < 8; ++y) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + y * first_stride));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second + y * second_stride));
    d[y] = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
  }
  for (int half = 1; half < 8; half <<= 1) {
    for (int i = 0; i < 8; i += 2 * half) {
      for (int j = i; j < i + half; ++j) Butterfly(d[j], d[j + half]);
    }
  }
  const __m128i adjacent_mask = _mm_set1_epi32(0x0000FFFF);
  const __m128i pair_mask = _mm_set1_epi64x(0x00000000FFFFFFFFLL);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sum = zero;
  for (__m128i x : d) {
    x = HorizontalStage(x, _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1), adjacent_mask);
    x = HorizontalStage(x, _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0x4E), 0x4E), pair_mask);
    const __m128i a = _mm_max_epi16(x, _mm_sub_epi16(zero, x));
    // Each pair's max lands in both of its lanes: the lanes add up to the full absolute sum.
    const __m128i m = _mm_max_epi16(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(m, ones));
  }
  return sum;
}

}  // namespace

uint32_t Sa8d16x16_sse2(const uint8_t* first, int32_t first_stride, const uint8_t* second,
                        int32_t second_stride) {
  const intptr_t fs = first_stride, ss = second_stride;
  __m128i sum = Sa8dBody(first, fs, second, ss);
  sum = _mm_add_epi32(sum, Sa8dBody(first + 8, fs, second + 8, ss));
  sum = _mm_add_epi32(sum, Sa8dBody(first + 8 * fs + 8, fs, second + 8 * ss + 8, ss));
  sum = _mm_add_epi32(sum, Sa8dBody(first + 8 * fs, fs, second + 8 * ss, ss));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return (static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) + 2) >> 2;
}

}  // namespace PikeCommon
