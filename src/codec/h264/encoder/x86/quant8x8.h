// x86 members of the 8x8 quantisation and dequantisation, in place on the 64 coefficients of one
// 8x8 block. No alignment is needed.
//
// Quantisation of x with multiplier m and bias b (rows of 64 unsigned values): ((|x| + b,
// saturated at 65535) * m) >> 16 with the sign of x, in unsigned 16-bit arithmetic (-32768 has
// magnitude 32768); returns 1 when a level is non-zero, else 0. Equal to the portable version for
// the encoder's rows (m below 32768, b * m below 65536).
//
// Dequantisation by qp (0..51) with a table of 6 rows of 64 scales (0..32767, row qp % 6): the
// flat members multiply by their built-in flat scales times 2^((qp - 12) / 6) for qp >= 12 and
// hand lower qp to the table-driven members, which compute x * m * 2^(qp / 6 - 6), rounded to
// nearest when the power is negative and saturated to 16 bits. With the encoder's flat table
// both equal the portable version.
#ifndef CODEC_H264_ENCODER_X86_QUANT8X8_H_
#define CODEC_H264_ENCODER_X86_QUANT8X8_H_

#include <cstdint>

namespace PikeCommon {

int32_t QuantBias8x8_sse2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t QuantBias8x8_avx2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);

void Dequant8x8Flat_sse2(int16_t* coefs, const int32_t (*scales)[64], int32_t qp);
void Dequant8x8Flat_avx2(int16_t* coefs, const int32_t (*scales)[64], int32_t qp);
void Dequant8x8_sse2(int16_t* coefs, const int32_t (*scales)[64], int32_t qp);
void Dequant8x8_avx2(int16_t* coefs, const int32_t (*scales)[64], int32_t qp);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_QUANT8X8_H_
