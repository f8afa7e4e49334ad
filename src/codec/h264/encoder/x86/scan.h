// x86 members of the 4x4 coefficient scans and counts: the zigzag scan of a block (raster
// positions 0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15), the zigzag scan of its 15 AC
// coefficients followed by a zero, the number of non-zero coefficients, and the single-coefficient
// cost: over every non-zero coefficient of a block in scan order, the run-cost table (3, 2, 2, 1,
// 1, 1, then 0) at the number of zeros directly below it. Blocks are 16 signed 16-bit values, any
// alignment; every member equals its portable version.
#ifndef CODEC_H264_ENCODER_X86_SCAN_H_
#define CODEC_H264_ENCODER_X86_SCAN_H_

#include <cstdint>

namespace PikeCommon {

void ScanZigzag4x4_sse2(int16_t* levels, const int16_t* coefs);
void ScanZigzag4x4_ssse3(int16_t* levels, const int16_t* coefs);
void ScanZigzag4x4Ac_sse2(int16_t* levels, const int16_t* coefs);
void ScanZigzag4x4Ac_ssse3(int16_t* levels, const int16_t* coefs);
int32_t NonZeroCount4x4_sse2(const int16_t* coefs);
int32_t NonZeroCount4x4_sse42(const int16_t* coefs);
int32_t SingleCoeffCost4x4_sse2(const int16_t* coefs);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SCAN_H_
