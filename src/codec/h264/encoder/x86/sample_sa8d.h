// x86 members of the 16x16 SA8D: (S + 2) >> 2, where S is the sum over the four 8x8 quadrants of
// the absolute 8x8 Hadamard coefficients of (first - second). Each equals the portable
// Sa8dBlock16x16 for every input; strides are signed byte distances, only the blocks are read.
#ifndef CODEC_H264_ENCODER_X86_SAMPLE_SA8D_H_
#define CODEC_H264_ENCODER_X86_SAMPLE_SA8D_H_

#include <cstdint>

namespace PikeCommon {

uint32_t Sa8d16x16_sse2(const uint8_t* first, int32_t first_stride, const uint8_t* second,
                        int32_t second_stride);
uint32_t Sa8d16x16_avx(const uint8_t* first, int32_t first_stride, const uint8_t* second,
                       int32_t second_stride);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SAMPLE_SA8D_H_
