// x86 member of the two-block SAD: the 8x8 SADs of a macroblock's two chroma blocks in one call,
// with exactly the results of PikeBlockSadPair8x8_c. No alignment requirement; each row is read
// with exactly its own 8 bytes.
#ifndef CODEC_H264_ENCODER_X86_SAMPLE_SAD_PAIR_H_
#define CODEC_H264_ENCODER_X86_SAMPLE_SAD_PAIR_H_

#include <cstdint>

namespace PikeCommon {

void PikeSampleSadPair8x8_sse2(const uint8_t* source_u, const uint8_t* source_v,
                               int32_t source_stride, const uint8_t* reference_u,
                               const uint8_t* reference_v, int32_t reference_stride,
                               uint32_t out[2]);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SAMPLE_SAD_PAIR_H_
