// Intra texture activity of a 16x16 luma block: with m_k = (sum of 4x4 block k) >> 4 over the
// sixteen 4x4 blocks, Σ m_k² − ((Σ m_k)² >> 4), sixteen times the variance of the block means
// with truncation at those two points. Equal to the portable measure for every input; the rows
// are read with unaligned loads, so any address and stride serve.
#ifndef CODEC_H264_ENCODER_X86_VAA_INTRA_H_
#define CODEC_H264_ENCODER_X86_VAA_INTRA_H_

#include <cstdint>

namespace PikeCommon {

uint32_t AnalysisVaaInfoIntra_sse2(const uint8_t* block, int32_t stride);
uint32_t AnalysisVaaInfoIntra_ssse3(const uint8_t* block, int32_t stride);
uint32_t AnalysisVaaInfoIntra_avx2(const uint8_t* block, int32_t stride);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_VAA_INTRA_H_
