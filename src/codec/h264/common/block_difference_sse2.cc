/*
 * Computes the four quadrant SADs of a 16x16 block with two calls to an 8x8 row kernel, upper half
 * into out[0..1], lower half into out[2..3].
 */
#include "codec/h264/common/block_difference_sse2.h"

#include "codec/h264/encoder/x86/sample_sad.h"

namespace PikeCommon {

void PikeBlockSadQuadrants16x16_sse2(const uint8_t* block, int32_t block_stride,
                                     const uint8_t* reference, int32_t reference_stride,
                                     uint32_t out[4]) {
  // Widened before the multiply, so the eight-row offset is not computed in 32 bits.
  const intptr_t block_down = static_cast<intptr_t>(block_stride) * 8;
  const intptr_t reference_down = static_cast<intptr_t>(reference_stride) * 8;
  PikeSampleSad8x8Row_sse2(block, block_stride, reference, reference_stride, 2, out);
  PikeSampleSad8x8Row_sse2(block + block_down, block_stride, reference + reference_down,
                           reference_stride, 2, out + 2);
}

}  // namespace PikeCommon
