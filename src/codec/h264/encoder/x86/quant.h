// x86 members of the 4x4 quantisation, dequantisation and DC transforms. Quantisation of x with
// rounding f and multiplier m: ((|x| + f, saturated at 65535) * m) >> 16 with the sign of x, in
// unsigned 16-bit arithmetic (-32768 has magnitude 32768); equal to the portable versions for
// every f and m from 0 to 32767 (the encoder's tables are far below). Rows of eight rounding
// values, multipliers or dequantisation factors serve both halves of a 4x4 block. Coefficient
// arrays are 16 values per block, four blocks 64 consecutive values; no alignment is needed.
#ifndef CODEC_H264_ENCODER_X86_QUANT_H_
#define CODEC_H264_ENCODER_X86_QUANT_H_

#include <cstdint>

namespace PikeCommon {

void QuantBlock4x4_sse2(int16_t* coefs, const int16_t* rounding, const int16_t* mf);
void QuantBlock4x4_avx2(int16_t* coefs, const int16_t* rounding, const int16_t* mf);
void QuantDcBlock4x4_sse2(int16_t* coefs, int16_t rounding, int16_t mf);
void QuantDcBlock4x4_avx2(int16_t* coefs, int16_t rounding, int16_t mf);
void QuantFourBlocks4x4_sse2(int16_t* coefs, const int16_t* rounding, const int16_t* mf);
void QuantFourBlocks4x4_avx2(int16_t* coefs, const int16_t* rounding, const int16_t* mf);
// `max[k]`: the largest quantised magnitude of block k.
void QuantFourBlocks4x4Max_sse2(int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                                int16_t* max);
void QuantFourBlocks4x4Max_avx2(int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                                int16_t* max);
// QuantFourBlocks4x4, then each block's 15 AC levels in zigzag order followed by a zero into
// `levels` (16 per block); byte k of the result is block k's number of non-zero AC levels.
uint32_t QuantFourBlocks4x4AcScan_sse2(int16_t* coefs, int16_t* levels, const int16_t* rounding,
                                       const int16_t* mf);
uint32_t QuantFourBlocks4x4AcScan_avx2(int16_t* coefs, int16_t* levels, const int16_t* rounding,
                                       const int16_t* mf);
// Whether any AC coefficient (positions 1..15) of sixteen blocks (256 values) quantises to a
// non-zero level; when none does, the 256 `levels` become zero, else nothing is written.
bool AnyAcLevel16x16_avx2(const int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                          int16_t* levels);

// The 2x2 Hadamard of the DCs of four chroma blocks (values 0, 16, 32, 48), in 16-bit sums, then
// quantised: the four levels go to `levels` and `copy`, the DC inputs become 0; returns the
// number of non-zero levels.
int32_t ChromaDcHadamardQuant_mmx(int16_t* coefs, int16_t rounding, int16_t mf, int16_t* levels,
                                  int16_t* copy);
// The same count without writing anything: non-zero exactly when the chroma DC must be coded.
int32_t ChromaDcHadamardQuantTest_mmx(int16_t* coefs, int16_t rounding, int16_t mf);

// The 16 luma DCs of an intra 16x16 macroblock (blocks in 8x8-quadrant order, 16 values apart)
// through the 4x4 Hadamard in 32 bits, halved with rounding and saturated to 16 bits.
void LumaDcHadamard4x4_sse2(int16_t* dc, const int16_t* coefs);
void LumaDcHadamard4x4_avx2(int16_t* dc, const int16_t* coefs);
// level * factor[i mod 8], low 16 bits.
void DequantBlock4x4_sse2(int16_t* coefs, const int16_t* dq);
void DequantFourBlocks4x4_sse2(int16_t* coefs, const int16_t* dq);
// All 16 levels times the factor, then the 4x4 Hadamard, all modulo 2^16.
void DequantLumaDcHadamard_sse2(int16_t* dc, int32_t scale);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_QUANT_H_
