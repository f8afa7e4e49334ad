// x86 members of the fixed-size block copies and the macroblock motion-vector fill. A copy moves
// width x height bytes row by row between two signed strides and touches nothing outside the two
// blocks; the results are the portable copies' bytes. Alignment: the SSE2 copies store with
// 16-byte moves that need no alignment here (callers keep destinations 16-byte aligned).
#ifndef CODEC_H264_ENCODER_X86_BLOCK_COPY_H_
#define CODEC_H264_ENCODER_X86_BLOCK_COPY_H_

#include <cstdint>

namespace PikeEnc {
struct SMVUnitXY;
}  // namespace PikeEnc

namespace PikeCommon {

// (destination, destination stride, source, source stride).
void Copy16x16Aligned_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                           int32_t src_stride);
void Copy16x16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
void Copy16x8_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
void Copy8x16_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
void Copy8x8_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);

// Writes the packed vector (x in the low 16 bits) into all 16 entries of a macroblock's 16-byte
// aligned motion-vector array, with four aligned 16-byte stores.
void UpdateMbMv_sse2(PikeEnc::SMVUnitXY* mvs, uint32_t packed_mv);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_BLOCK_COPY_H_
