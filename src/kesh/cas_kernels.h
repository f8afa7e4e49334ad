// The contrast-adaptive sharpening kernels. Each writes destination rows [first_row,
// end_row) of a plane `height` rows high, reading source rows first_row - 1 to end_row
// (clamped to the plane), so a band of rows sees its neighbours. All return 0.
//
// The portable kernel sharpens every pixel with edges replicated. The vector kernels sharpen
// rows and columns 2 to size - 3 and copy the two-pixel border unchanged; inside it they agree
// with the portable kernel within one level (AVX2 multiplies by a reciprocal where the
// portable kernel divides; AVX-512 also estimates the square root).
#ifndef KESH_CAS_KERNELS_H_
#define KESH_CAS_KERNELS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kesh {

using CasKernel = int32_t (*)(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                              int32_t dst_stride, int32_t width, int32_t height, float strength,
                              int32_t first_row, int32_t end_row);

int32_t cas_kernel_c(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height, float strength, int32_t first_row,
                     int32_t end_row);
// Call only when cpu_has_avx2() / cpu_has_avx512().
int32_t cas_kernel_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t width, int32_t height, float strength, int32_t first_row,
                        int32_t end_row);
int32_t cas_kernel_avx512(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height, float strength, int32_t first_row,
                          int32_t end_row);

namespace internal {

// The filter's k for a strength: the weight runs from 0 down to -1/k.
inline float CasK(float strength) { return strength * -11.99f + 16.0f; }

// One output pixel from its 3x3 neighbourhood
//   a b c
//   d e f
//   g h i
// with weight = amp / neg_k, neg_k = -CasK(strength).
inline uint8_t CasPixel(int a, int b, int c, int d, int e, int f, int g, int h, int i,
                        float neg_k) {
  const int min5 = std::min(std::min(std::min(b, d), std::min(f, h)), e);
  const int max5 = std::max(std::max(std::max(b, d), std::max(f, h)), e);
  const int mn = min5 + std::min(min5, std::min(std::min(a, c), std::min(g, i)));
  const int mx = max5 + std::max(max5, std::max(std::max(a, c), std::max(g, i)));
  if (mx == 0) return 0;
  float ratio = static_cast<float>(std::min(mn, 511 - mx)) / static_cast<float>(mx);
  ratio = std::max(std::min(ratio, 1.0f), 0.0f);
  const float weight = std::sqrt(ratio) / neg_k;
  const float numerator = static_cast<float>(e) + static_cast<float>(b + d + f + h) * weight;
  const float denominator = 4.0f * weight + 1.0f;
  float out = numerator / denominator;
  // Clamped before the conversion: strengths near 1.0 to 1.33 drive the denominator to 0,
  // and converting an infinite or NaN quotient to an integer is undefined.
  if (!(out > 0.0f)) out = 0.0f;
  if (out > 255.0f) out = 255.0f;
  return static_cast<uint8_t>(static_cast<int>(out));
}

// Row `y` of the plane through the portable formula, columns [x_begin, x_end).
inline void CasRow(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t width,
                   int32_t height, int32_t y, int32_t x_begin, int32_t x_end, float neg_k) {
  const uint8_t* r0 = src + static_cast<int64_t>(std::max(y - 1, 0)) * src_stride;
  const uint8_t* r1 = src + static_cast<int64_t>(y) * src_stride;
  const uint8_t* r2 = src + static_cast<int64_t>(std::min(y + 1, height - 1)) * src_stride;
  for (int32_t x = x_begin; x < x_end; ++x) {
    const int32_t x0 = std::max(x - 1, 0);
    const int32_t x1 = std::min(x + 1, width - 1);
    dst[x] = CasPixel(r0[x0], r0[x], r0[x1], r1[x0], r1[x], r1[x1], r2[x0], r2[x], r2[x1], neg_k);
  }
}

// The rows of the band the vector kernels sharpen: [*begin, *end); the rest of the band is
// copied. Rows 0, 1, height - 2 and height - 1 are border rows in every band, so the result
// does not depend on how the plane was split.
inline void CasVectorRows(int32_t height, int32_t first_row, int32_t end_row, int32_t* begin,
                          int32_t* end) {
  *begin = std::max(first_row, 2);
  *end = std::max(std::min(end_row, height - 2), *begin);
}

}  // namespace internal
}  // namespace kesh

#endif  // KESH_CAS_KERNELS_H_
