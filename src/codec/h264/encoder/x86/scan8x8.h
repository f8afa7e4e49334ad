// x86 members of the 8x8 scan and of the coefficient counts over blocks in scan order.
//
// ZigzagScan8x8Frame: out[k] = in[S[k]], S being the H.264 8x8 frame scan in the transposed
// storage of the 8x8 transforms (8 x horizontal + vertical frequency); the arrays do not overlap.
// CoeffLast16, CoeffLast64: the index of the last non-zero of 16 or 64 coefficients, -1 when all
// are zero. DecimateScore64: over the non-zero coefficients, the run weight (3 for 0-3 zeros
// directly below, 2 for 4-11, 1 for 12-23, else 0) summed; 9 when a magnitude exceeds 1 or the
// sum reaches 6, which the callers treat alike (they only ask whether it is at most 5).
// Arrays need no alignment; every member equals its portable version (the decimation score up
// to that cap).
#ifndef CODEC_H264_ENCODER_X86_SCAN8X8_H_
#define CODEC_H264_ENCODER_X86_SCAN8X8_H_

#include <cstdint>

namespace PikeCommon {

// The H.264 8x8 frame scan in the transposed storage of the 8x8 transforms.
inline constexpr uint8_t kZigzag8x8Frame[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

void ZigzagScan8x8Frame_sse2(int16_t* levels, const int16_t* coefs);
void ZigzagScan8x8Frame_ssse3(int16_t* levels, const int16_t* coefs);

// The _lzcnt members count leading zeros with a bit scan: the LZCNT instruction is not part of
// SSE4.2, and on a processor without it its encoding runs as a bit scan with another result.
int32_t CoeffLast16_sse2(const int16_t* levels);
int32_t CoeffLast16_sse2_lzcnt(const int16_t* levels);
int32_t CoeffLast64_sse2(const int16_t* levels);
int32_t CoeffLast64_sse2_lzcnt(const int16_t* levels);
int32_t CoeffLast64_avx2(const int16_t* levels);

int32_t DecimateScore64_sse2(const int16_t* levels);
int32_t DecimateScore64_avx2(const int16_t* levels);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SCAN8X8_H_
