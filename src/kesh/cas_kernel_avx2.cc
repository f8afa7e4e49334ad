// The AVX2 kernel, 16 pixels a step, built under a function target attribute so the library
// runs on any x86-64 processor and picks it only where the processor has AVX2.
#include <cstring>

#include "kesh/cas_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kesh {

#if defined(__x86_64__)
namespace {

// The helpers need it too: the compiler inlines AVX2 intrinsics only into functions built for that
// target.
#define KESH_AVX2 __attribute__((target("avx2")))

// Zero-extends, so the lanes must hold no negative values; sums of up to 1020 convert to float
// exactly.
KESH_AVX2 inline __m256 ToFloat(__m128i u16x8) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(u16x8));
}

// Eight outputs from 16-bit lanes of the block's sums and limits.
KESH_AVX2 inline __m256i Outputs(__m128i lim, __m128i mx, __m128i cross, __m128i centre,
                                 __m256 rcp) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  // For a centre of 200 among eight neighbours of 50, lim is 100 and mx is 400, so the ratio is
  // 0.25 and its root 0.5.
  __m256 ratio = _mm256_div_ps(ToFloat(lim), ToFloat(mx));
  ratio = _mm256_max_ps(_mm256_min_ps(ratio, one), zero);
  const __m256 weight = _mm256_mul_ps(_mm256_sqrt_ps(ratio), rcp);
  // The weight is negative, so the four direct neighbours are subtracted and the divisor restores
  // the brightness. With rcp -0.125 the example above has weight -0.0625: (200 - 12.5) / 0.75 =
  // 250. A flat area comes out unchanged, as cross is then four times the centre.
  const __m256 numerator = _mm256_add_ps(ToFloat(centre), _mm256_mul_ps(ToFloat(cross), weight));
  const __m256 denominator = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(4.0f), weight), one);
  __m256 out = _mm256_div_ps(numerator, denominator);
  // max first: a NaN quotient becomes 0.
  out = _mm256_min_ps(_mm256_max_ps(out, zero), _mm256_set1_ps(255.0f));
  // Truncates instead of rounding: 126.7 becomes 126.
  return _mm256_cvttps_epi32(out);
}

KESH_AVX2 void Block16(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* out,
                       __m256 rcp) {
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  // The 3x3 neighbourhood is a b c, d e f, g h i from top left, with e the centre. The loads reach
  // one pixel beyond the block on both sides, so r0 - 1 to r0 + 16 must be readable, likewise for
  // r1 and r2.
  const __m128i a = load(r0 - 1), b = load(r0), c = load(r0 + 1);
  const __m128i d = load(r1 - 1), e = load(r1), f = load(r1 + 1);
  const __m128i g = load(r2 - 1), h = load(r2), i = load(r2 + 1);
  const __m128i min5 = _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(b, d), _mm_min_epu8(e, f)), h);
  const __m128i max5 = _mm_max_epu8(_mm_max_epu8(_mm_max_epu8(b, d), _mm_max_epu8(e, f)), h);
  const __m128i min9 = _mm_min_epu8(min5, _mm_min_epu8(_mm_min_epu8(a, c), _mm_min_epu8(g, i)));
  const __m128i max9 = _mm_max_epu8(max5, _mm_max_epu8(_mm_max_epu8(a, c), _mm_max_epu8(g, i)));

  // Adding the extremes of the cross shape and of the full square gives up to 510, which needs
  // 16-bit lanes.
  const __m256i mn = _mm256_add_epi16(_mm256_cvtepu8_epi16(min5), _mm256_cvtepu8_epi16(min9));
  const __m256i mx = _mm256_add_epi16(_mm256_cvtepu8_epi16(max5), _mm256_cvtepu8_epi16(max9));
  // The smaller distance to black or white limits the sharpening. With mn 100 and mx 400 it is
  // min(100, 111) = 100; as mx is at most 510, the result cannot go negative.
  const __m256i lim = _mm256_min_epi16(mn, _mm256_sub_epi16(_mm256_set1_epi16(511), mx));
  // mx is 0 only where mn is too: dividing 0 by 1 gives the ratio 0.
  const __m256i mx_nz = _mm256_max_epi16(mx, _mm256_set1_epi16(1));
  const __m256i cross =
      _mm256_add_epi16(_mm256_add_epi16(_mm256_cvtepu8_epi16(b), _mm256_cvtepu8_epi16(d)),
                       _mm256_add_epi16(_mm256_cvtepu8_epi16(f), _mm256_cvtepu8_epi16(h)));
  const __m256i centre = _mm256_cvtepu8_epi16(e);

  const __m256i lo = Outputs(_mm256_castsi256_si128(lim), _mm256_castsi256_si128(mx_nz),
                             _mm256_castsi256_si128(cross), _mm256_castsi256_si128(centre), rcp);
  const __m256i hi =
      Outputs(_mm256_extracti128_si256(lim, 1), _mm256_extracti128_si256(mx_nz, 1),
              _mm256_extracti128_si256(cross, 1), _mm256_extracti128_si256(centre, 1), rcp);
  // Pack 2 x 8 int32 to 16 bytes; packus interleaves the 128-bit lanes, the permute undoes it.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
  // The values are already within 0 to 255, so the saturating pack alters none of them.
  const __m128i bytes =
      _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

}  // namespace

// Writes only rows first_row up to, but not including, end_row, so bands can run side by side. The
// source must be a separate plane, since neighbours are read unsharpened.
KESH_AVX2 int32_t cas_kernel_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                  int32_t dst_stride, int32_t width, int32_t height, float strength,
                                  int32_t first_row, int32_t end_row) {
  const float k = internal::CasK(strength);
  const __m256 rcp = _mm256_set1_ps(-1.0f / k);
  int32_t begin = 0;
  int32_t end = 0;
  internal::CasVectorRows(height, first_row, end_row, &begin, &end);
  for (int32_t y = first_row; y < end_row; ++y) {
    const uint8_t* row = src + static_cast<int64_t>(y) * src_stride;
    uint8_t* out = dst + static_cast<int64_t>(y) * dst_stride;
    // Rows outside the filtered range are copied as they are, and so is a row under 4 pixels,
    // which has no room for the two copied columns at each side.
    if (y < begin || y >= end || width < 4) {
      std::memcpy(out, row, static_cast<size_t>(width));
      continue;
    }
    out[0] = row[0];
    out[1] = row[1];
    int32_t x = 2;
    // The last pixel of a block may be at most width - 3. At width 1920 the blocks cover columns 2
    // to 1905, and CasRow finishes 1906 to 1917.
    for (; x + 15 <= width - 3; x += 16) {
      Block16(row - src_stride + x, row + x, row + src_stride + x, out + x, rcp);
    }
    internal::CasRow(src, src_stride, out, width, height, y, x, width - 2, -k);
    out[width - 2] = row[width - 2];
    out[width - 1] = row[width - 1];
  }
  return 0;
}

#else

// Keeps the name available on other processor families, with the portable kernel doing the work.
int32_t cas_kernel_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t width, int32_t height, float strength, int32_t first_row,
                        int32_t end_row) {
  return cas_kernel_c(src, src_stride, dst, dst_stride, width, height, strength, first_row,
                      end_row);
}

#endif

}  // namespace kesh
