// x86 members of the 8x8 transforms on the macroblock caches: the forward transform of the four
// 8x8 blocks of a 16x16 area (source at 16 bytes per row minus reconstruction at 32), and the
// inverse transform added in place to the reconstruction (one 8x8 block, or the four blocks of a
// 16x16 area). Coefficients of a block are stored transposed (8 x horizontal + vertical
// frequency); four blocks follow each other top-left, top-right, bottom-left, bottom-right.
// Arithmetic is 16-bit: the forward members equal the portable version for all samples, the
// inverse members wherever the intermediates of the 32-bit portable version fit in 16 bits (as
// for every conforming block). No member writes the coefficients it reads; no alignment needed.
#ifndef CODEC_H264_ENCODER_X86_TRANSFORM8X8_H_
#define CODEC_H264_ENCODER_X86_TRANSFORM8X8_H_

#include <cstdint>

namespace PikeCommon {

// (coefficients of 4 x 64, source at stride 16, reconstruction at stride 32).
void Sub16x16Dct8_sse2(int16_t* coefs, const uint8_t* src, const uint8_t* rec);
void Sub16x16Dct8_avx2(int16_t* coefs, const uint8_t* src, const uint8_t* rec);

// (reconstruction at stride 32, coefficients): clip(rec + ((r + 32) >> 6)).
void Add8x8Idct8_sse2(uint8_t* rec, const int16_t* coefs);
void Add8x8Idct8_avx(uint8_t* rec, const int16_t* coefs);
void Add16x16Idct8_sse2(uint8_t* rec, const int16_t* coefs);
void Add16x16Idct8_avx(uint8_t* rec, const int16_t* coefs);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_TRANSFORM8X8_H_
