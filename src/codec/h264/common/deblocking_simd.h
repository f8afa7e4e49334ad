// The SSSE3 vertical-edge luma entries of the deblocking table: the 16 x 8 samples around the
// edge are transposed into a stack scratch, filtered as a horizontal edge by the SSSE3 kernel,
// and transposed back. Same contract and samples as DeblockLumaNormalVerEdge_c and
// DeblockLumaStrongVerEdge_c; pixel points at q0 of the first line.
#ifndef CODEC_H264_COMMON_DEBLOCKING_SIMD_H_
#define CODEC_H264_COMMON_DEBLOCKING_SIMD_H_

#include <cstdint>

namespace PikeCommon {

void DeblockLumaNormalVerEdge_ssse3(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta,
                                    const int8_t tc[4]);
void DeblockLumaStrongVerEdge_ssse3(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_DEBLOCKING_SIMD_H_
