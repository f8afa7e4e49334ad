// SSE2 helpers of the deblocking family: the luma 16 x 8 transposes of the vertical-edge
// wrappers, and the non-zero count flags.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/deblocking_x86.h"

namespace PikeCommon {
namespace {

inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

void DeblockLumaTransposeH2V_sse2(const uint8_t* pix, int32_t stride, uint8_t* scratch) {
  __m128i a[8];
  for (int i = 0; i < 8; ++i) {
    const uint8_t* row = pix + static_cast<intptr_t>(2 * i) * stride;
    a[i] = _mm_unpacklo_epi8(Load8(row), Load8(row + stride));  // rows 2i, 2i + 1 interleaved
  }
  __m128i b[8];
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);      // columns 0-3 of rows 4i..4i+3
    b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);  // columns 4-7
  }
  // c: columns (2j, 2j + 1) of rows 0-7; d: the same of rows 8-15.
  const __m128i c[4] = {_mm_unpacklo_epi32(b[0], b[2]), _mm_unpackhi_epi32(b[0], b[2]),
                        _mm_unpacklo_epi32(b[1], b[3]), _mm_unpackhi_epi32(b[1], b[3])};
  const __m128i d[4] = {_mm_unpacklo_epi32(b[4], b[6]), _mm_unpackhi_epi32(b[4], b[6]),
                        _mm_unpacklo_epi32(b[5], b[7]), _mm_unpackhi_epi32(b[5], b[7])};
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + 32 * j), _mm_unpacklo_epi64(c[j], d[j]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + 32 * j + 16),
                     _mm_unpackhi_epi64(c[j], d[j]));
  }
}

void DeblockLumaTransposeV2H_sse2(uint8_t* pix, int32_t stride, const uint8_t* scratch) {
  __m128i s[8];
  for (int i = 0; i < 8; ++i)
    s[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 16 * i));
  for (int half = 0; half < 2; ++half) {  // lines 0-7, then 8-15
    __m128i a[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = half == 0 ? _mm_unpacklo_epi8(s[2 * i], s[2 * i + 1])
                       : _mm_unpackhi_epi8(s[2 * i], s[2 * i + 1]);
    }
    const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpackhi_epi16(a[0], a[1]);
    const __m128i b2 = _mm_unpacklo_epi16(a[2], a[3]), b3 = _mm_unpackhi_epi16(a[2], a[3]);
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                          _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
    uint8_t* row = pix + static_cast<intptr_t>(8 * half) * stride;
    for (int j = 0; j < 4; ++j) {
      Store8(row + static_cast<intptr_t>(2 * j) * stride, c[j]);
      Store8(row + static_cast<intptr_t>(2 * j + 1) * stride, _mm_srli_si128(c[j], 8));
    }
  }
}

void NonZeroCountFlags_sse2(uint8_t* counts) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i* first = reinterpret_cast<__m128i*>(counts);
  _mm_storeu_si128(first, _mm_min_epu8(_mm_loadu_si128(first), one));
  Store8(counts + 16, _mm_min_epu8(Load8(counts + 16), one));
}

}  // namespace PikeCommon
