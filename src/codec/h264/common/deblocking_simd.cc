/*
 * Runs vertical luma edges through kernels written for horizontal ones, by way of a transposed
 * copy on the stack. Both entries make the same three calls and differ only in the kernel.
 */
#include "codec/h264/common/deblocking_simd.h"

#include "codec/h264/encoder/x86/deblocking_x86.h"

namespace PikeCommon {
namespace {

constexpr int32_t kScratchStride = 16;
constexpr int32_t kScratchQ0 = 4 * kScratchStride;  // row 4 of the scratch holds q0

}  // namespace

void DeblockLumaNormalVerEdge_ssse3(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta,
                                    const int8_t tc[4]) {
  alignas(16) uint8_t scratch[kPikeDeblockScratchBytes];
  // Starting at pixel - 4 takes in p3 to q3, so these eight columns become rows 0 to 7 and q0
  // lands in row 4.
  DeblockLumaTransposeH2V_sse2(pixel - 4, stride, scratch);
  DeblockLumaLt4V_ssse3(scratch + kScratchQ0, kScratchStride, alpha, beta, tc);
  DeblockLumaTransposeV2H_sse2(pixel - 4, stride, scratch);
}

void DeblockLumaStrongVerEdge_ssse3(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta) {
  alignas(16) uint8_t scratch[kPikeDeblockScratchBytes];
  DeblockLumaTransposeH2V_sse2(pixel - 4, stride, scratch);
  DeblockLumaEq4V_ssse3(scratch + kScratchQ0, kScratchStride, alpha, beta);
  DeblockLumaTransposeV2H_sse2(pixel - 4, stride, scratch);
}

}  // namespace PikeCommon
