// AVX 16x16 SA8D (compiled with -mavx; installed only under that flag). The first horizontal
// butterfly stage runs on each block's raw samples by an unsigned-by-signed byte multiply-add
// (pair sums in the low half of the register, pair differences in the high half); the second
// block's result subtracted from the first's equals the stage applied to the difference. The
// quadrant sums are added in 32-bit lanes, so extreme inputs keep their exact value.
#include <smmintrin.h>

#include "codec/h264/encoder/x86/sample_sa8d.h"

namespace PikeCommon {
namespace {

__m128i FirstStage(const uint8_t* p) {
  const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  const __m128i signs = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1, -1);
  return _mm_maddubs_epi16(_mm_unpacklo_epi64(row, row), signs);
}

inline void Butterfly(__m128i& a, __m128i& b) {
  const __m128i sum = _mm_add_epi16(a, b);
  b = _mm_sub_epi16(a, b);
  a = sum;
}

// Sum of |coefficient| of one 8x8 quadrant, in four 32-bit lanes.
__m128i Sa8dBody(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                 intptr_t second_stride) {
  __m128i d[8];
  for (int y = 0; y < 8; ++y) {
    d[y] =
        _mm_sub_epi16(FirstStage(first + y * first_stride), FirstStage(second + y * second_stride));
  }
  for (int half = 1; half < 8; half <<= 1) {
    for (int i = 0; i < 8; i += 2 * half) {
      for (int j = i; j < i + half; ++j) Butterfly(d[j], d[j + half]);
    }
  }
  const __m128i mask = _mm_set1_epi32(0x0000FFFF);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  for (__m128i x : d) {
    // Second horizontal stage between adjacent words, then the last stage (words two apart)
    // as the max of the magnitudes, which lands in both lanes of each pair.
    const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
    x = _mm_blendv_epi8(_mm_sub_epi16(swapped, x), _mm_add_epi16(x, swapped), mask);
    const __m128i a = _mm_abs_epi16(x);
    const __m128i m = _mm_max_epu16(a, _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0x4E), 0x4E));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(m, ones));
  }
  return sum;
}

}  // namespace

uint32_t Sa8d16x16_avx(const uint8_t* first, int32_t first_stride, const uint8_t* second,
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
