// SSE4.1 members of the down-sampler: the quarter and third kernels with exact row tails, and the
// general chroma kernel, eight samples per step with exact 64-bit products, equal to the portable
// member's.
#include <smmintrin.h>

#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/downsampling_simd.inc"
#include "codec/h264/processing/resample_formula.h"
#include "codec/h264/processing/resample_gather.inc"

namespace DudoZE {

void ResampleBilinearChroma_sse41(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh,
                                  const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh) {
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  // Chosen once per call from the horizontal step in 15-bit fixed point, where 32768 is one source
  // column; the lambda and GatherReach must use the same path.
  const GatherPath path = PathForStep(ResampleStep(sw, dw, 32768.0f), 15);
  auto groups = [path](uint8_t* out, int64_t xs, int64_t x_origin, const uint8_t* top,
                       const uint8_t* bottom, uint32_t fy, int32_t count) {
    const __m128i fyv = _mm_set1_epi32(static_cast<int32_t>(fy));
    // The row weights add up to 32767, not 32768, and so do the column weights. A flat area of 255
    // totals 255 * 32767 * 32767, about 254.98 after the shift, and the rounding term brings it
    // back to 255.
    const __m128i fy1 = _mm_set1_epi32(static_cast<int32_t>(0x7FFF - fy));
    const __m128i round = _mm_set1_epi64x(int64_t{1} << 29);
    // Each pass stores eight bytes at out + j, so count must be a multiple of eight.
    for (int32_t j = 0; j < count; j += 8) {
      const Columns c = ColumnsAt(xs, x_origin, j, 15);
      const Pairs up = FetchRow(top, c, path), down = FetchRow(bottom, c, path);
      const __m128i fx = c.fraction;
      const __m128i fx1 = _mm_sub_epi16(_mm_set1_epi16(0x7FFF), fx);
      // Row sums below 2^23; their weighted total needs 64 bits (even and odd lanes apart).
      auto four = [&](auto unpack) {
        const __m128i w = unpack(fx1, fx);
        const __m128i upper = _mm_madd_epi16(w, unpack(up.left, up.right));
        const __m128i lower = _mm_madd_epi16(w, unpack(down.left, down.right));
        auto total = [&](__m128i p, __m128i q) {
          const __m128i v = _mm_add_epi64(_mm_mul_epu32(p, fy1), _mm_mul_epu32(q, fyv));
          return _mm_srli_epi64(_mm_add_epi64(v, round), 30);
        };
        const __m128i even = total(upper, lower);
        // _mm_mul_epu32 reads just the low half of each 64-bit lane, so the odd sums are shifted
        // down for products of their own.
        const __m128i odd = total(_mm_srli_epi64(upper, 32), _mm_srli_epi64(lower, 32));
        // Each result sits in the low half of its 64-bit lane with zeros above, so moving the odd
        // ones up and OR-ing restores lane order 0 to 3.
        return _mm_min_epu32(_mm_or_si128(even, _mm_slli_epi64(odd, 32)), _mm_set1_epi32(255));
      };
      const __m128i lo = four([](__m128i p, __m128i q) { return _mm_unpacklo_epi16(p, q); });
      const __m128i hi = four([](__m128i p, __m128i q) { return _mm_unpackhi_epi16(p, q); });
      Store8(out + j, _mm_packus_epi32(lo, hi));
    }
  };
  ResampleBilinear<false>(dst, dst_stride, dw, dh, src, src_stride, sw, sh,
                          sw < kMaxGroupedSourceWidth ? 8 : 0, GatherReach(path), groups);
}

}  // namespace DudoZE

#define DOWNSAMPLE_SUFFIX sse41
#include "codec/h264/processing/downsampling_ssse3_body.inc"
