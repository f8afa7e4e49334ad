// SSE2 members of the block-feature family: single-block sums with byte-sum instructions, frame
// features eight positions at a time (row sums by shifted 16-bit additions), and the bucket
// set-up and location fill four values or positions per step.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/screen_feature.h"

namespace PikeCommon {
namespace {

// Lane j = sum of the 8 words a[j .. j + 7] of the 16 words lo:hi.
inline __m128i SlidingSum8(__m128i lo, __m128i hi) {
  __m128i s = lo;
  s = _mm_add_epi16(s, _mm_or_si128(_mm_srli_si128(lo, 2), _mm_slli_si128(hi, 14)));
  s = _mm_add_epi16(s, _mm_or_si128(_mm_srli_si128(lo, 4), _mm_slli_si128(hi, 12)));
  s = _mm_add_epi16(s, _mm_or_si128(_mm_srli_si128(lo, 6), _mm_slli_si128(hi, 10)));
  s = _mm_add_epi16(s, _mm_or_si128(_mm_srli_si128(lo, 8), _mm_slli_si128(hi, 8)));
  s = _mm_add_epi16(s, _mm_or_si128(_mm_srli_si128(lo, 10), _mm_slli_si128(hi, 6)));
  s = _mm_add_epi16(s, _mm_or_si128(_mm_srli_si128(lo, 12), _mm_slli_si128(hi, 4)));
  return _mm_add_epi16(s, _mm_or_si128(_mm_srli_si128(lo, 14), _mm_slli_si128(hi, 2)));
}

template <int N>
__m128i RowSums(const uint8_t* p);

template <>
inline __m128i RowSums<8>(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return SlidingSum8(_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero));
}

template <>
inline __m128i RowSums<16>(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i a = _mm_unpacklo_epi8(bytes, zero);
  const __m128i b = _mm_unpackhi_epi8(bytes, zero);
  const __m128i c =
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16)), zero);
  return _mm_add_epi16(SlidingSum8(a, b), SlidingSum8(b, c));
}

// Byte sums of N rows of N pixels (8-byte loads for N = 8, 16-byte loads for N = 16).
template <int N>
int32_t SingleBlockSum(const uint8_t* block, int32_t stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (int32_t r = 0; r < N; ++r) {
    const auto* row = reinterpret_cast<const __m128i*>(block + static_cast<intptr_t>(r) * stride);
    sum = _mm_add_epi32(sum,
                        _mm_sad_epu8(N == 8 ? _mm_loadl_epi64(row) : _mm_loadu_si128(row), zero));
  }
  return _mm_cvtsi128_si32(_mm_add_epi32(sum, _mm_srli_si128(sum, 8)));
}

}  // namespace
}  // namespace PikeCommon

#include "codec/h264/encoder/x86/screen_feature_body.inc"

namespace PikeCommon {

int32_t SumOf8x8SingleBlock_sse2(const uint8_t* block, int32_t stride) {
  return SingleBlockSum<8>(block, stride);
}

int32_t SumOf16x16SingleBlock_sse2(const uint8_t* block, int32_t stride) {
  return SingleBlockSum<16>(block, stride);
}

void SumOf8x8BlockOfFrame_sse2(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                               uint16_t* features, uint32_t* counts) {
  BlockOfFrame<8>(plane, width, height, stride, features, counts);
}

void SumOf16x16BlockOfFrame_sse2(const uint8_t* plane, int32_t width, int32_t height,
                                 int32_t stride, uint16_t* features, uint32_t* counts) {
  BlockOfFrame<16>(plane, width, height, stride, features, counts);
}

void InitializeHashforFeature_sse2(const uint32_t* counts, uint16_t* locations, int32_t values,
                                   uint16_t** starts, uint16_t** cursors) {
  uint16_t* p = locations;
  int32_t v = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; v + 4 <= values; v += 4) {
    const __m128i four = _mm_load_si128(reinterpret_cast<const __m128i*>(counts + v));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(four, zero)) == 0xFFFF) {
      // Four empty buckets all start at p: two pointer pairs per array.
      const __m128i pp = _mm_set1_epi64x(reinterpret_cast<intptr_t>(p));
      _mm_store_si128(reinterpret_cast<__m128i*>(starts + v), pp);
      _mm_store_si128(reinterpret_cast<__m128i*>(starts + v + 2), pp);
      _mm_store_si128(reinterpret_cast<__m128i*>(cursors + v), pp);
      _mm_store_si128(reinterpret_cast<__m128i*>(cursors + v + 2), pp);
      continue;
    }
    for (int32_t k = 0; k < 4; ++k) {
      starts[v + k] = cursors[v + k] = p;
      p += 2 * static_cast<size_t>(counts[v + k]);
    }
  }
  for (; v < values; ++v) {
    starts[v] = cursors[v] = p;
    p += 2 * static_cast<size_t>(counts[v]);
  }
}

void FillQpelLocationByFeatureValue_sse2(const uint16_t* features, int32_t width, int32_t height,
                                         uint16_t** cursors) {
  // Four positions per step: their (4x, 4y) pairs come from one vector, 4y fixed per row.
  const __m128i step = _mm_setr_epi32(0, 4, 8, 12);
  for (int32_t y = 0; y < height; ++y) {
    const uint16_t* row = features + static_cast<intptr_t>(y) * width;
    const __m128i qy = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(4 * y) << 16));
    for (int32_t x = 0; x < width; x += 4) {
      alignas(16) uint32_t pairs[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(pairs),
                      _mm_or_si128(_mm_add_epi32(_mm_set1_epi32(4 * x), step), qy));
      const int32_t n = width - x < 4 ? width - x : 4;
      for (int32_t k = 0; k < n; ++k) {
        uint16_t*& cursor = cursors[row[x + k]];
        cursor[0] = static_cast<uint16_t>(pairs[k]);
        cursor[1] = static_cast<uint16_t>(pairs[k] >> 16);
        cursor += 2;
      }
    }
  }
}

}  // namespace PikeCommon
