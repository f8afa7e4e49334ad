#include "codec/h264/common/block_copy.h"

#include <cstring>

namespace PikeCommon {
namespace {

// W and H are compile-time constants, so each copy unrolls to straight-line code.
template <int W, int H>
inline void CopyBlock(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch) {
  for (int r = 0; r < H; ++r) {
    memcpy(dst, src, W);
    dst += dst_pitch;
    src += src_pitch;
  }
}

}  // namespace

// Called per 4x4 block on the intra paths: four rows spelled out, as the compiler keeps the loop.
void BlockCopy4x4_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch) {
  const intptr_t dp = dst_pitch, sp = src_pitch;
  memcpy(dst, src, 4);
  memcpy(dst + dp, src + sp, 4);
  memcpy(dst + 2 * dp, src + 2 * sp, 4);
  memcpy(dst + 3 * dp, src + 3 * sp, 4);
}
void BlockCopy8x4_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch) {
  CopyBlock<8, 4>(dst, dst_pitch, src, src_pitch);
}
void BlockCopy4x8_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch) {
  CopyBlock<4, 8>(dst, dst_pitch, src, src_pitch);
}
void BlockCopy8x8_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch) {
  CopyBlock<8, 8>(dst, dst_pitch, src, src_pitch);
}
void BlockCopy8x16_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch) {
  CopyBlock<8, 16>(dst, dst_pitch, src, src_pitch);
}
void BlockCopy16x8_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch) {
  CopyBlock<16, 8>(dst, dst_pitch, src, src_pitch);
}
void BlockCopy16x16_c(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch) {
  CopyBlock<16, 16>(dst, dst_pitch, src, src_pitch);
}

}  // namespace PikeCommon
