// Fixed-size block copies (width x height bytes, rows in increasing order). No alignment is
// required; the blocks must not overlap; pitches may be negative (bottom-up buffers).
#ifndef CODEC_H264_COMMON_BLOCK_COPY_H_
#define CODEC_H264_COMMON_BLOCK_COPY_H_

#include <cstdint>

namespace PikeCommon {

typedef void (*PikeBlockCopyFunc)(uint8_t* dst, int32_t dst_pitch, const uint8_t* src,
                                  int32_t src_pitch);

void BlockCopy4x4_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch);
void BlockCopy8x4_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch);
void BlockCopy4x8_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch);
void BlockCopy8x8_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch);
void BlockCopy8x16_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch);
void BlockCopy16x8_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch);
void BlockCopy16x16_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_BLOCK_COPY_H_
