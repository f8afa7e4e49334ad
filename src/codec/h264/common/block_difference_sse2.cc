#include "codec/h264/common/block_difference_sse2.h"

#include "codec/h264/encoder/x86/sample_sad.h"

namespace PikeCommon {

void PikeBlockSadQuadrants16x16_sse2(const uint8_t* block, int32_t block_stride,
                                     const uint8_t* reference, int32_t reference_stride,
                                     uint32_t out[4]) {
  const intptr_t block_down = static_cast<intptr_t>(block_stride) * 8;
  const intptr_t reference_down = static_cast<intptr_t>(reference_stride) * 8;
  out[0] = PikeSampleSad8x8Shifted_sse2(block, block_stride, reference, reference_stride);
  out[1] = PikeSampleSad8x8Shifted_sse2(block + 8, block_stride, reference + 8, reference_stride);
  out[2] = PikeSampleSad8x8Shifted_sse2(block + block_down, block_stride,
                                        reference + reference_down, reference_stride);
  out[3] = PikeSampleSad8x8Shifted_sse2(block + block_down + 8, block_stride,
                                        reference + reference_down + 8, reference_stride);
}

}  // namespace PikeCommon
