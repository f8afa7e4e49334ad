// The AVX-512 kernel, 64 pixels a step, built under a function target attribute so the
// library runs on any x86-64 processor and picks it only where the processor has AVX-512
// (F, DQ, CD, BW and VL). The square root is the processor's reciprocal estimate times the
// ratio, and numerator and denominator are fused multiply-adds.
#include <cstring>

#include "kesh/cas_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
// GCC 12 flags the deliberately undefined vectors inside its own AVX-512 intrinsics.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#endif

namespace kesh {

#if defined(__x86_64__)
namespace {

#define KESH_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512cd,avx512vl")))

struct Block {
  __m512i min5, min9, max5, max9, cross_lo, cross_hi, centre;
};

// Bytes [16 * G, 16 * G + 16) as 32-bit lanes.
template <int G>
KESH_AVX512 inline __m512i Widen(__m512i bytes) {
  return _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, G));
}

// b + d + f + h of 32 pixels in 16-bit lanes.
KESH_AVX512 inline __m512i Cross(__m256i b, __m256i d, __m256i f, __m256i h) {
  return _mm512_add_epi16(_mm512_add_epi16(_mm512_cvtepu8_epi16(b), _mm512_cvtepu8_epi16(d)),
                          _mm512_add_epi16(_mm512_cvtepu8_epi16(f), _mm512_cvtepu8_epi16(h)));
}

// Sixteen outputs of the block, lanes [16 * G, 16 * G + 16).
template <int G>
KESH_AVX512 inline __m128i Outputs(const Block& v, __m512 rcp) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 zero = _mm512_setzero_ps();
  const __m512i mn = _mm512_add_epi32(Widen<G>(v.min5), Widen<G>(v.min9));
  const __m512i mx = _mm512_add_epi32(Widen<G>(v.max5), Widen<G>(v.max9));
  const __m512i lim = _mm512_min_epi32(mn, _mm512_sub_epi32(_mm512_set1_epi32(511), mx));
  // The ratio is 0 where mx is 0.
  const __mmask16 nonzero = _mm512_test_epi32_mask(mx, mx);
  __m512 ratio = _mm512_maskz_div_ps(nonzero, _mm512_cvtepi32_ps(lim), _mm512_cvtepi32_ps(mx));
  ratio = _mm512_max_ps(_mm512_min_ps(ratio, one), zero);
  const __m512 estimate = _mm512_rsqrt14_ps(_mm512_max_ps(ratio, _mm512_set1_ps(0.0001f)));
  const __m512 weight = _mm512_mul_ps(_mm512_mul_ps(ratio, estimate), rcp);
  // b + d + f + h, 16-bit lanes, split in two halves of 32 pixels.
  const __m512i cross16 = G < 2 ? v.cross_lo : v.cross_hi;
  const __m512i cross = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(cross16, G & 1));
  const __m512 numerator =
      _mm512_fmadd_ps(weight, _mm512_cvtepi32_ps(cross), _mm512_cvtepi32_ps(Widen<G>(v.centre)));
  const __m512 denominator = _mm512_fmadd_ps(weight, _mm512_set1_ps(4.0f), one);
  __m512 out = _mm512_div_ps(numerator, denominator);
  // max first: a NaN quotient becomes 0.
  out = _mm512_min_ps(_mm512_max_ps(out, zero), _mm512_set1_ps(255.0f));
  return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(out));
}

KESH_AVX512 void Block64(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* out,
                         __m512 rcp) {
  const __m512i a = _mm512_loadu_si512(r0 - 1), b = _mm512_loadu_si512(r0);
  const __m512i c = _mm512_loadu_si512(r0 + 1), d = _mm512_loadu_si512(r1 - 1);
  const __m512i e = _mm512_loadu_si512(r1), f = _mm512_loadu_si512(r1 + 1);
  const __m512i g = _mm512_loadu_si512(r2 - 1), h = _mm512_loadu_si512(r2);
  const __m512i i = _mm512_loadu_si512(r2 + 1);
  Block v;
  v.min5 = _mm512_min_epu8(_mm512_min_epu8(_mm512_min_epu8(b, d), _mm512_min_epu8(e, f)), h);
  v.max5 = _mm512_max_epu8(_mm512_max_epu8(_mm512_max_epu8(b, d), _mm512_max_epu8(e, f)), h);
  v.min9 = _mm512_min_epu8(v.min5, _mm512_min_epu8(_mm512_min_epu8(a, c), _mm512_min_epu8(g, i)));
  v.max9 = _mm512_max_epu8(v.max5, _mm512_max_epu8(_mm512_max_epu8(a, c), _mm512_max_epu8(g, i)));
  v.cross_lo = Cross(_mm512_castsi512_si256(b), _mm512_castsi512_si256(d),
                     _mm512_castsi512_si256(f), _mm512_castsi512_si256(h));
  v.cross_hi = Cross(_mm512_extracti64x4_epi64(b, 1), _mm512_extracti64x4_epi64(d, 1),
                     _mm512_extracti64x4_epi64(f, 1), _mm512_extracti64x4_epi64(h, 1));
  v.centre = e;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Outputs<0>(v, rcp));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), Outputs<1>(v, rcp));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), Outputs<2>(v, rcp));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), Outputs<3>(v, rcp));
}

}  // namespace

KESH_AVX512 int32_t cas_kernel_avx512(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                      int32_t dst_stride, int32_t width, int32_t height,
                                      float strength, int32_t first_row, int32_t end_row) {
  const float k = internal::CasK(strength);
  const __m512 rcp = _mm512_set1_ps(-1.0f / k);
  int32_t begin = 0;
  int32_t end = 0;
  internal::CasVectorRows(height, first_row, end_row, &begin, &end);
  for (int32_t y = first_row; y < end_row; ++y) {
    const uint8_t* row = src + static_cast<int64_t>(y) * src_stride;
    uint8_t* out = dst + static_cast<int64_t>(y) * dst_stride;
    if (y < begin || y >= end || width < 4) {
      std::memcpy(out, row, static_cast<size_t>(width));
      continue;
    }
    out[0] = row[0];
    out[1] = row[1];
    int32_t x = 2;
    for (; x + 63 <= width - 3; x += 64) {
      Block64(row - src_stride + x, row + x, row + src_stride + x, out + x, rcp);
    }
    internal::CasRow(src, src_stride, out, width, height, y, x, width - 2, -k);
    out[width - 2] = row[width - 2];
    out[width - 1] = row[width - 1];
  }
  return 0;
}

#else

int32_t cas_kernel_avx512(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height, float strength, int32_t first_row,
                          int32_t end_row) {
  return cas_kernel_c(src, src_stride, dst, dst_stride, width, height, strength, first_row,
                      end_row);
}

#endif

}  // namespace kesh
