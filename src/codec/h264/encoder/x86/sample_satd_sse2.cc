// SSE2 members of the SATD family. The block is taken in strips 8 (or 4) samples wide and 4 rows
// tall, two 4x4 sub-blocks side by side: vertical butterflies across the four rows, the first
// horizontal stage by word swaps, and the last stage replaced by |a + b| + |a - b| =
// 2 max(|a|, |b|). Partial sums go to 32-bit lanes, so no input can saturate them.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/sample_satd.h"

namespace PikeCommon {
namespace {

// Up to 8 samples of one row widened to 16 bits (4-wide rows leave the upper lanes zero).
template <int width>
__m128i LoadWidened(const uint8_t* p) {
  __m128i row;
  if constexpr (width == 8) {
    row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    int32_t word;
    std::memcpy(&word, p, sizeof(word));
    row = _mm_cvtsi32_si128(word);
  }
  return _mm_unpacklo_epi8(row, _mm_setzero_si128());
}

__m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Sum of |coefficient| over the (two) 4x4 sub-blocks of one strip of four rows, in 32-bit lanes.
template <int width>
__m128i StripAbsSum(const uint8_t* source, intptr_t source_stride, const uint8_t* reference,
                    intptr_t reference_stride) {
  __m128i d[4];
  for (int y = 0; y < 4; ++y) {
    d[y] = _mm_sub_epi16(LoadWidened<width>(source + y * source_stride),
                         LoadWidened<width>(reference + y * reference_stride));
  }
  const __m128i a0 = _mm_add_epi16(d[0], d[1]), a1 = _mm_sub_epi16(d[0], d[1]);
  const __m128i a2 = _mm_add_epi16(d[2], d[3]), a3 = _mm_sub_epi16(d[2], d[3]);
  const __m128i v[4] = {_mm_add_epi16(a0, a2), _mm_sub_epi16(a0, a2), _mm_add_epi16(a1, a3),
                        _mm_sub_epi16(a1, a3)};
  const __m128i even = _mm_set1_epi32(0x0000FFFF);
  __m128i sum = _mm_setzero_si128();
  for (const __m128i& x : v) {
    // First horizontal stage on pairs of columns (0, 1) and (2, 3): sums in even lanes,
    // differences in odd ones.
    const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
    const __m128i sums = _mm_add_epi16(x, swapped);
    const __m128i diffs = _mm_sub_epi16(swapped, x);
    const __m128i h = _mm_or_si128(_mm_and_si128(even, sums), _mm_andnot_si128(even, diffs));
    // Last stage on pairs (0, 2) and (1, 3): each pair's max lands in both of its lanes, so the
    // lanes add up to the full absolute sum.
    const __m128i abs_h = Abs16(h);
    const __m128i m =
        _mm_max_epi16(abs_h, _mm_shufflehi_epi16(_mm_shufflelo_epi16(abs_h, 0x4E), 0x4E));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(m, _mm_set1_epi16(1)));
  }
  return sum;
}

template <int width, int height>
uint32_t Satd(const uint8_t* source, int32_t source_stride, const uint8_t* reference,
              int32_t reference_stride) {
  const intptr_t ss = source_stride, rs = reference_stride;
  constexpr int strip_width = width == 4 ? 4 : 8;
  __m128i sum = _mm_setzero_si128();
  for (int x = 0; x < width; x += strip_width) {
    for (int y = 0; y < height; y += 4) {
      sum = _mm_add_epi32(
          sum, StripAbsSum<strip_width>(source + y * ss + x, ss, reference + y * rs + x, rs));
    }
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) >> 1;
}

}  // namespace

uint32_t PikeSampleSatd4x4_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride) {
  return Satd<4, 4>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd8x8_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride) {
  return Satd<8, 8>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd8x16_sse2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride) {
  return Satd<8, 16>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd16x8_sse2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride) {
  return Satd<16, 8>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd16x16_sse2(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride) {
  return Satd<16, 16>(source, source_stride, reference, reference_stride);
}

}  // namespace PikeCommon
