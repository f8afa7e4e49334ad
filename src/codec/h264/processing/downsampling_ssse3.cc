// SSSE3 members of the down-sampler: the half kernels average vertical pairs first (so they can
// differ by one from the portable member); quarter and third gather pairs with byte shuffles.
// Exact row tails.
#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/downsampling_simd.inc"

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

}  // namespace DudoZE

#define DOWNSAMPLE_SUFFIX ssse3
#include "codec/h264/processing/downsampling_ssse3_body.inc"
