// Portable intra predictions of H.264 into a contiguous caller buffer (16x16: pitch 16; 8x8:
// pitch 8) from the samples around the block in the picture. The kernels read only the
// neighbours they need (T = the row above, L = the column left, and the corner) and never check
// that they exist: the caller keeps them readable.
#ifndef CODEC_H264_COMMON_INTRA_PRED_H_
#define CODEC_H264_COMMON_INTRA_PRED_H_

#include <cstdint>

namespace PikeCommon {

typedef void (*PikeIntraPredFunc)(uint8_t* prediction, const uint8_t* block, int32_t pitch);

void PikeIntraPredV16x16_c(uint8_t* prediction, const uint8_t* block, int32_t pitch);
void PikeIntraPredH16x16_c(uint8_t* prediction, const uint8_t* block, int32_t pitch);
void PikeIntraPredPlane16x16_c(uint8_t* prediction, const uint8_t* block, int32_t pitch);
void PikeIntraPredV8x8_c(uint8_t* prediction, const uint8_t* block, int32_t pitch);
// The chroma plane mode on an 8x8 block.
void PikeIntraPredPlane8x8_c(uint8_t* prediction, const uint8_t* block, int32_t pitch);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_INTRA_PRED_H_
