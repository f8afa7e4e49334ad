// The CAVLC parameter kernel: from one block of levels in scan order it lists the non-zero levels
// from the highest position down (levels[0] the highest), the run of zeros below each (down to
// the next non-zero level or to position 0), their count, and returns the total of the runs.
// Runs from the count up to 15 are 0; levels past the count are unspecified. An end index of 3
// (the chroma DC block) examines positions 0..3 only; any larger end index all 16 (callers pass
// 15, or 14 for AC blocks whose 16th entry is zero). Stores may reach levels[18] and runs[17].
#ifndef CODEC_H264_ENCODER_X86_CAVLC_PARAM_H_
#define CODEC_H264_ENCODER_X86_CAVLC_PARAM_H_

#include <cstdint>

namespace PikeCommon {

int32_t CavlcParamCal_sse42(const int16_t* coefs, uint8_t* runs, int16_t* levels,
                            int32_t* total_coefficients, int32_t end_index);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_CAVLC_PARAM_H_
