// SSE4.1 members of the SATD family (compiled with -msse4.1; installed only under that flag).
// The first horizontal stage runs on the raw samples of each image by an unsigned-by-signed byte
// multiply-add (pair sums in the low half, pair differences in the high half); the reference's
// result subtracted from the source's equals the stage applied to the difference. Then vertical
// butterflies over four rows, and the last horizontal stage as the max of each pair's magnitudes.
#include <smmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/sample_satd.h"

namespace PikeCommon {
namespace {

// Pair sums and differences of the row's (up to) 8 samples; 4-wide rows leave upper pairs zero.
template <int width>
__m128i FirstStage(const uint8_t* p) {
  __m128i row;
  if constexpr (width == 8) {
    row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    int32_t word;
    std::memcpy(&word, p, sizeof(word));
    row = _mm_cvtsi32_si128(word);
  }
  const __m128i signs = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1, -1);
  return _mm_maddubs_epi16(_mm_unpacklo_epi64(row, row), signs);
}

template <int width>
__m128i StripAbsSum(const uint8_t* source, intptr_t source_stride, const uint8_t* reference,
                    intptr_t reference_stride) {
  __m128i d[4];
  for (int y = 0; y < 4; ++y) {
    d[y] = _mm_sub_epi16(FirstStage<width>(source + y * source_stride),
                         FirstStage<width>(reference + y * reference_stride));
  }
  const __m128i a0 = _mm_add_epi16(d[0], d[1]), a1 = _mm_sub_epi16(d[0], d[1]);
  const __m128i a2 = _mm_add_epi16(d[2], d[3]), a3 = _mm_sub_epi16(d[2], d[3]);
  const __m128i v[4] = {_mm_add_epi16(a0, a2), _mm_sub_epi16(a0, a2), _mm_add_epi16(a1, a3),
                        _mm_sub_epi16(a1, a3)};
  __m128i sum = _mm_setzero_si128();
  for (const __m128i& x : v) {
    // Last stage pairs are adjacent words; each pair's max lands in both of its lanes, so the
    // lanes add up to the full absolute sum.
    const __m128i a = _mm_abs_epi16(x);
    const __m128i m = _mm_max_epu16(a, _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xB1), 0xB1));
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

uint32_t PikeSampleSatd4x4_sse41(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride) {
  return Satd<4, 4>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd8x8_sse41(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride) {
  return Satd<8, 8>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd8x16_sse41(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride) {
  return Satd<8, 16>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd16x8_sse41(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride) {
  return Satd<16, 8>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSatd16x16_sse41(const uint8_t* source, int32_t source_stride,
                                   const uint8_t* reference, int32_t reference_stride) {
  return Satd<16, 16>(source, source_stride, reference, reference_stride);
}

}  // namespace PikeCommon
