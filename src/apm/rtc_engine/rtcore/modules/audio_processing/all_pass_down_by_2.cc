/*
 * Halves the sample rate: each output is the mean of two all-pass chains, one fed with the even
 * and one with the odd input samples. The state carries the chains across calls, so each stream
 * needs its own array.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/all_pass_down_by_2.h"

#include <algorithm>

namespace pelmor_apm {
namespace {

// floor(v * a / 65536), in two 16-bit halves so that it stays within 32 bits.
inline int32_t MulHigh(int32_t v, int32_t a) {
  return (v >> 16) * a + static_cast<int32_t>((static_cast<int64_t>(v & 0xFFFF) * a) >> 16);
}

}  // namespace

void AllPassDownBy2(const int16_t* in, int count, int16_t* out, int32_t* s) {
  for (int i = 0; i < count / 2; ++i) {
    const int32_t x = in[2 * i] * 1024;
    const int32_t t1 = s[0] + MulHigh(x - s[1], 12199);
    const int32_t t2 = s[1] + MulHigh(t1 - s[2], 37471);
    s[3] = s[2] + MulHigh(t2 - s[3], 60255);
    s[0] = x;
    s[1] = t1;
    s[2] = t2;

    const int32_t z = in[2 * i + 1] * 1024;
    const int32_t u1 = s[4] + MulHigh(z - s[5], 3284);
    const int32_t u2 = s[5] + MulHigh(u1 - s[6], 24441);
    s[7] = s[6] + MulHigh(u2 - s[7], 49528);
    s[4] = z;
    s[5] = u1;
    s[6] = u2;

    // Both branches carry samples times 1024, so the shift by 11 removes the scale and halves the
    // sum; adding 1024 rounds.
    const int32_t y = (s[3] + s[7] + 1024) >> 11;
    out[i] = static_cast<int16_t>(std::min(32767, std::max(-32768, y)));
  }
}

}  // namespace pelmor_apm
