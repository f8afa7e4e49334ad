// SSSE3 members of the down-sampler: the half kernels average vertical pairs first (so they can
// differ by one from the portable member); quarter and third gather pairs with byte shuffles.
// The general luma kernel computes eight samples per step, equal to the portable member's.
// Exact row tails.
#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/downsampling_simd.inc"
#include "codec/h264/processing/resample_formula.h"
#include "codec/h264/processing/resample_gather.inc"

namespace DudoZE {

namespace {

void HalfVerticalFirst(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                       int32_t width, int32_t height) {
  if (width < 2 || height < 2) return;
  DecimateRows(
      dst, dst_stride, src, src_stride, width >> 1, height >> 1, 2, 16, width,
      [](const uint8_t* top, const uint8_t* bottom, uint8_t* out) {
        Store8(out, AveragePairs(_mm_avg_epu8(LoadU(top), LoadU(bottom))));
      },
      &VerticalFirst);
}

}  // namespace

void DownsampleHalfW32_ssse3(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                             int32_t src_stride, int32_t width, int32_t height) {
  HalfVerticalFirst(dst, dst_stride, src, src_stride, width, height);
}

void DownsampleHalfW16_ssse3(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                             int32_t src_stride, int32_t width, int32_t height) {
  HalfVerticalFirst(dst, dst_stride, src, src_stride, width, height);
}

void ResampleBilinearLuma_ssse3(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh,
                                const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh) {
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  const GatherPath path = PathForStep(ResampleStep(sw, dw, 65536.0f), 16);
  auto groups = [path](uint8_t* out, int64_t xs, int64_t x_origin, const uint8_t* top,
                       const uint8_t* bottom, uint32_t fy, int32_t count) {
    const __m128i fyv = _mm_set1_epi16(static_cast<int16_t>(fy));
    const __m128i fy1 = _mm_set1_epi16(static_cast<int16_t>(0x7FFF - fy));
    const __m128i round = _mm_set1_epi32(16384);
    for (int32_t j = 0; j < count; j += 8) {
      const Columns c = ColumnsAt(xs, x_origin, j, 16);
      const Pairs up = FetchRow(top, c, path), down = FetchRow(bottom, c, path);
      const __m128i fx = c.fraction;
      const __m128i fx1 = _mm_xor_si128(fx, _mm_set1_epi16(-1));
      // The four weights ((fx' fy') >> 16 and so on) are below 2^15: signed multiply-adds.
      const __m128i wa = _mm_mulhi_epu16(fx1, fy1), wb = _mm_mulhi_epu16(fx, fy1);
      const __m128i wc = _mm_mulhi_epu16(fx1, fyv), wd = _mm_mulhi_epu16(fx, fyv);
      auto sum = [&](auto unpack) {
        const __m128i v =
            _mm_add_epi32(_mm_madd_epi16(unpack(wa, wb), unpack(up.left, up.right)),
                          _mm_madd_epi16(unpack(wc, wd), unpack(down.left, down.right)));
        // (v + 16384) >> 15 equals ((v >> 14) + 1) >> 1; the packs limit it to 255.
        return _mm_srai_epi32(_mm_add_epi32(v, round), 15);
      };
      const __m128i lo = sum([](__m128i p, __m128i q) { return _mm_unpacklo_epi16(p, q); });
      const __m128i hi = sum([](__m128i p, __m128i q) { return _mm_unpackhi_epi16(p, q); });
      Store8(out + j, _mm_packs_epi32(lo, hi));
    }
  };
  ResampleBilinear<true>(dst, dst_stride, dw, dh, src, src_stride, sw, sh,
                         sw < kMaxGroupedSourceWidth ? 8 : 0, GatherReach(path), groups);
}

}  // namespace DudoZE

#define DOWNSAMPLE_SUFFIX ssse3
#include "codec/h264/processing/downsampling_ssse3_body.inc"
