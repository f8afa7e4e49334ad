// SSE2 forms of the common layer's block-difference operations, built from the x86 kernels.
#ifndef CODEC_H264_COMMON_BLOCK_DIFFERENCE_SSE2_H_
#define CODEC_H264_COMMON_BLOCK_DIFFERENCE_SSE2_H_

#include <cstdint>

namespace PikeCommon {

// The 8x8 SADs of the top-left, top-right, bottom-left and bottom-right quadrants of a 16x16
// block; equals PikeBlockSadQuadrants16x16_c.
void PikeBlockSadQuadrants16x16_sse2(const uint8_t* block, int32_t block_stride,
                                     const uint8_t* reference, int32_t reference_stride,
                                     uint32_t out[4]);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_BLOCK_DIFFERENCE_SSE2_H_
