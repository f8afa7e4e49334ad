// x86 members of the 4x4 transforms: the forward integer transform of a difference (one block,
// or the four blocks of an 8x8 area at (0,0), (4,0), (0,4), (4,4), 16 coefficients each), the
// inverse transform added to a prediction (one or four blocks; the destination may be the
// prediction), and the DC-only reconstruction of a 16x16 block. Arithmetic is 16-bit: with 8-bit
// differences and the coefficient ranges the encoder produces (magnitudes up to 2048 here) no
// intermediate leaves that range, so every member equals its portable version. Pixel rows are
// read and written with 4- or 8-byte moves, only inside the blocks; coefficients need no
// alignment. Strides are signed.
#ifndef CODEC_H264_ENCODER_X86_TRANSFORM_H_
#define CODEC_H264_ENCODER_X86_TRANSFORM_H_

#include <cstdint>

namespace PikeCommon {

// (coefficients, a, a stride, b, b stride): the transform of a - b.
void ResidualDct4x4_mmx(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                        int32_t b_stride);
void ResidualDct4x4_sse2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                         int32_t b_stride);
void ResidualDct4x4_avx2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                         int32_t b_stride);
void ResidualDctFour4x4_sse2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                             int32_t b_stride);
void ResidualDctFour4x4_avx2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                             int32_t b_stride);
// The sixteen blocks of a 16x16 area: the four-block layout per 8x8 quadrant, quadrant q (0 top
// left, 1 top right, 2, 3 below) at coefs + 64 q. Rows are read with 16-byte moves (AVX2) or as
// the four-block members read them (SSE2).
void ResidualDct16x16_sse2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                           int32_t b_stride);
void ResidualDct16x16_avx2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                           int32_t b_stride);

// (destination, stride, prediction, stride, coefficients): clip(pred + ((r + 32) >> 6)).
void IdctResAddPred_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                        const int16_t* coefs);
void IdctResAddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                         const int16_t* coefs);
void IdctResAddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                         const int16_t* coefs);
void IdctFourResAddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* coefs);
void IdctFourResAddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* coefs);
// The sixteen blocks of a 16x16 area in the layout of ResidualDct16x16.
void Idct16x16ResAddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* coefs);
void Idct16x16ResAddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* coefs);
// `dc` holds one value per 4x4 block in raster block order; each adds (dc + 32) >> 6.
void IdctDc16x16AddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* dc);
void IdctDc16x16AddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* dc);
// IdctFourResAddPred of four DC-only blocks (DCs at coefs[16 k]; the AC positions are not read).
void IdctDcFourAddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                            int32_t pred_stride, const int16_t* coefs);

// (source, stride, prediction, stride, rounding row, multiplier row): the four 4x4 transforms of
// the 8x8 difference quantised as QuantFourBlocks4x4Max does, without storing them. -1 when a
// level's magnitude exceeds 1, else the sum of the blocks' zero-run scores in zigzag order. The
// chroma member first answers -1 when the 2x2 Hadamard of the DCs must be coded (its rounding
// and multiplier: twice the row's first rounding value, half its first multiplier), and scores
// the AC scan (the DC level counts only for the magnitude test).
int32_t SkipScoreFour4x4_sse2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* rounding, const int16_t* mf);
int32_t SkipScoreFour4x4_avx2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* rounding, const int16_t* mf);
// The luma 16x16 test quadrant by quadrant (0 top left, 1 top right, 2, 3 below) with the luma
// limit: -1 as soon as a quadrant answers -1 or the running score exceeds 5, else the score.
int32_t SkipScoreLuma16x16_sse2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride, const int16_t* rounding, const int16_t* mf);
int32_t SkipScoreLuma16x16_avx2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride, const int16_t* rounding, const int16_t* mf);
int32_t SkipScoreChroma8x8_sse2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride, const int16_t* rounding, const int16_t* mf);
int32_t SkipScoreChroma8x8_avx2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride, const int16_t* rounding, const int16_t* mf);

// A chroma plane in one call (PChromaPlaneQuantFunc): the four-block transform, the DCs' 2x2
// transform and quantisation, the AC quantisation with block maxima.
int32_t ChromaPlaneQuant_avx2(int16_t* coefs, const uint8_t* src, int32_t src_stride,
                              const uint8_t* pred, int32_t pred_stride, int16_t dc_rounding,
                              int16_t dc_mf, const int16_t* rounding, const int16_t* mf,
                              int16_t* dc_levels, int16_t* dc_copy, int16_t* max);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_TRANSFORM_H_
