// Level and run extraction of one CAVLC residual block (the portable operation of the table's
// CAVLC parameter entry): from `end_index` (3 for chroma DC, 14 for AC, 15 for whole blocks) down
// to position 0 it lists every non-zero level, highest position first, with the number of zero
// levels directly below it (down to the next non-zero level or to position 0). Writes the count,
// the levels and runs[0..15] (0 past the count); returns total_zeros, the sum of the runs.
#ifndef CODEC_H264_ENCODER_CAVLC_PARAM_CAL_H_
#define CODEC_H264_ENCODER_CAVLC_PARAM_CAL_H_

#include <cstdint>

namespace PikeEnc {

int32_t CavlcParamCal_c(const int16_t* coefs, uint8_t* runs, int16_t* levels,
                        int32_t* total_coefficients, int32_t end_index);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_CAVLC_PARAM_CAL_H_
