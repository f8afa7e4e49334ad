// SSE-level members of the down-sampler's half and quarter kernels (horizontal pairs first);
// unaligned 8- and 16-byte loads, exact row tails.
#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/downsampling_simd.inc"

namespace DudoZE {

namespace {

void HalfHorizontalFirst(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                         int32_t width, int32_t height) {
  if (width < 2 || height < 2) return;
  DecimateRows(
      dst, dst_stride, src, src_stride, width >> 1, height >> 1, 2, 16, width,
      [](const uint8_t* top, const uint8_t* bottom, uint8_t* out) {
        Store8(out, _mm_avg_epu16(AveragePairs(LoadU(top)), AveragePairs(LoadU(bottom))));
      },
      &HorizontalFirst);
}

}  // namespace

void DownsampleHalfW32_sse(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                           int32_t width, int32_t height) {
  HalfHorizontalFirst(dst, dst_stride, src, src_stride, width, height);
}

void DownsampleHalfW16_sse(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                           int32_t width, int32_t height) {
  HalfHorizontalFirst(dst, dst_stride, src, src_stride, width, height);
}

void DownsampleQuarter_sse(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                           int32_t width, int32_t height) {
  if (width < 4 || height < 4) return;
  // Samples 4j and 4j + 1 are the low word of each 32-bit lane; sign-extended, the signed pack
  // keeps its bits.
  const auto pairs = [](const uint8_t* p) {
    const __m128i a = _mm_srai_epi32(_mm_slli_epi32(LoadU(p), 16), 16);
    const __m128i b = _mm_srai_epi32(_mm_slli_epi32(LoadU(p + 16), 16), 16);
    return _mm_packs_epi32(a, b);
  };
  DecimateRows(
      dst, dst_stride, src, src_stride, width >> 2, height >> 2, 4, 32, width,
      [&pairs](const uint8_t* top, const uint8_t* bottom, uint8_t* out) {
        Store8(out, _mm_avg_epu16(AveragePairs(pairs(top)), AveragePairs(pairs(bottom))));
      },
      &HorizontalFirst);
}

}  // namespace DudoZE
