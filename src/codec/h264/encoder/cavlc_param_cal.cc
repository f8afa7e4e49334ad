/*
 * Walks a residual block once from its highest position down, pairing each non-zero level with the
 * zeros beneath it.
 */
#include "codec/h264/encoder/cavlc_param_cal.h"

#include <cstring>

namespace PikeEnc {

int32_t CavlcParamCal_c(const int16_t* coefs, uint8_t* runs, int16_t* levels,
                        int32_t* total_coefficients, int32_t end_index) {
  memset(runs, 0, 16);
  int32_t i = end_index > 15 ? 15 : end_index;
  while (i >= 0 && coefs[i] == 0) --i;
  int32_t count = 0;
  int32_t total_zeros = 0;
  while (i >= 0) {
    levels[count] = coefs[i];
    int32_t j = i - 1;
    while (j >= 0 && coefs[j] == 0) --j;
    // Levels 5, 0, 0, 3 give the 3 at i = 3 a j of 0 and so a run of 2.
    runs[count] = static_cast<uint8_t>(i - 1 - j);
    total_zeros += i - 1 - j;
    ++count;
    i = j;
  }
  *total_coefficients = count;
  return total_zeros;
}

}  // namespace PikeEnc
