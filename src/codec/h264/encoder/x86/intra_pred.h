// x86 members of the intra predictors: 16x16 luma, 4x4 luma and 8x8 chroma, each building the
// H.264 prediction of its mode with all the neighbours that mode uses available. Every member
// takes (prediction buffer, the block's top-left sample in the picture, picture stride) and writes
// a packed block (16x16: 256 bytes at pitch 16; 4x4: 16 bytes; 8x8: 64 bytes), equal byte for
// byte to its portable version. The picture is read with unaligned moves, only at the neighbours
// the mode uses; the buffers need no alignment here (callers keep them 16-byte aligned anyway).
// The `_mmx` members use SSE2 instructions on 8-byte halves; they keep their names and levels.
#ifndef CODEC_H264_ENCODER_X86_INTRA_PRED_H_
#define CODEC_H264_ENCODER_X86_INTRA_PRED_H_

#include <cstdint>

namespace PikeCommon {

// Shared with the pre-processing analyses.
void PikeIntraPredV16x16_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);
void PikeIntraPredH16x16_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);
void PikeIntraPredPlane16x16_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);
void PikeIntraPredV8x8_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);
void PikeIntraPredPlane8x8_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);

void IntraPred16x16Dc_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4V_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4H_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Dc_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride);

// The diagonal modes read the top row from x = -1 to 7 (down-left and vertical-left: 0 to 7)
// and the left column from y = -1 to 3, as each mode needs.
void IntraPred4x4Ddl_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Ddr_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Vr_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Hd_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Vl_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Hu_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride);

// The same six by byte shuffles.
void IntraPred4x4Ddl_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Ddr_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Vr_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Hd_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Vl_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPred4x4Hu_ssse3(uint8_t* prediction, const uint8_t* block, int32_t stride);

// Installed with the SSE2 members (it uses SSE2 integer operations).
void IntraPredChroma8x8Dc_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride);
void IntraPredChroma8x8H_mmx(uint8_t* prediction, const uint8_t* block, int32_t stride);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_INTRA_PRED_H_
