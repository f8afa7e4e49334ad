/*
 * Provides stateless sample helpers plus a running sum and a noise generator whose state the
 * caller owns. Fixed-point steps compute in 64 bits and then narrow explicitly, so wrapping is
 * deliberate. For a RunningSum, the owner sets length, calls runsum_set_length to validate it and
 * derive its inverse, and clears the window with runsum_reset before pushing.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/dsp_helpers.h"

#include <cmath>
#include <cstring>

#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

// Keeps the low 32 bits, so a sum past the range wraps.
inline int32_t W32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int16_t Lo16(int32_t v) { return static_cast<int16_t>(v); }

}  // namespace

float EXmath(const int16_t* samples, int count) {
  RTC_CHECK(count != 0) << "EXmath";
  float sum = 0.f;
  for (int i = 0; i < count; ++i) sum += samples[i];
  return sum / static_cast<float>(count);
}

float normcorr_lag(const int16_t* samples, int lag, int count) {
  float cross = 0.f, e0 = 0.f, e1 = 0.f;
  for (int i = 0; i < count; ++i) {
    const float x = samples[i];
    const float y = samples[i - lag];
    // No mean is subtracted, so a constant offset counts as correlation.
    cross += x * y;
    e0 += x * x;
    e1 += y * y;
  }
  const double norm = std::sqrt(static_cast<double>(e0) * e1);
  // Silence in either sequence would give 0/0.
  if (norm <= 0.0) return 0.f;
  return static_cast<float>(cross / norm);
}

void runsum_reset(RunningSum* rs) {
  std::memset(rs->values, 0, sizeof(rs->values));
  rs->index = 0;
  rs->sum = 0;
}

void runsum_set_length(RunningSum* rs) {
  RTC_CHECK(rs->length >= 1 && rs->length <= kRunSumMax) << "runsum_set_length";
  rs->inv_length = 1.f / static_cast<float>(rs->length);
}

int32_t runsum_push(RunningSum* rs, int32_t v) {
  // index points at the oldest value, which must leave the sum before its slot is overwritten.
  // With length 3, the fourth push replaces the first.
  rs->sum = W32(static_cast<int64_t>(rs->sum) + v - rs->values[rs->index]);
  rs->values[rs->index] = v;
  rs->index = (rs->index + 1) % rs->length;
  return rs->sum;
}

int lcg_noise(int16_t* out, int16_t count, uint32_t* seed) {
  if (count <= 0) return 0;
  uint32_t s = *seed;
  for (int i = 0; i < count; ++i) {
    s = (s * 69069u + 1u) & 0x7fffffffu;
    // Takes the top 15 of the 31 state bits: seed 0 gives states 1 and 69070, hence outputs 0 and
    // 1.
    out[i] = static_cast<int16_t>(s >> 16);
  }
  *seed = s;
  return count;
}

int16_t maxabs_s16(const int16_t* samples, int count) {
  int m = 0;
  for (int i = 0; i < count; ++i) {
    const int a = samples[i] < 0 ? -static_cast<int>(samples[i]) : samples[i];
    if (a > m) m = a;
  }
  return static_cast<int16_t>(m > 32767 ? 32767 : m);
}

int32_t sqrt_fix_series(int32_t v) {
  // Evaluates sqrt(1 + z) for z = v / 2^31 - 1 as 1 + p - p^2/2 + p^3/2 - 5p^4/8 + 7p^5/8 with p =
  // z / 2. h is p in Q15, and 40960 and 57344 are 5/8 and 7/8 of 65536.
  const int32_t y = v / 2;
  const int32_t h = W32(static_cast<int64_t>(y) - (int64_t{1} << 30)) >> 16;
  const int32_t a = W32(-2 * static_cast<int64_t>(h) * h);
  const int32_t a_hi = a >> 16;
  const int16_t b = Lo16(W32(static_cast<int64_t>(a_hi) * a_hi) >> 15);
  const int16_t c = Lo16(W32(static_cast<int64_t>(h) * h) >> 15);
  const int16_t d = Lo16(W32(static_cast<int64_t>(h) * b) >> 15);
  return W32(static_cast<int64_t>(y) + (a >> 1) + static_cast<int64_t>(h) * c -
             40960 * static_cast<int64_t>(b) + 57344 * static_cast<int64_t>(d) + 0x40008000);
}

int32_t sqrt_fix(int32_t x) {
  int32_t a = x == INT32_MIN ? INT32_MAX : (x < 0 ? -x : x);
  if (a == 0) return 0;
  // Left shift that puts the highest set bit of the (positive) value at bit 30.
  int s = 0;
  while ((a << s) < 0x40000000) ++s;
  a = W32(static_cast<int64_t>(a) * (int64_t{1} << s));
  // Rounds to the upper 16 bits; the cap stops a carry into the sign bit.
  if (a < 0x7fff8000)
    a = W32((static_cast<int64_t>(a) + 0x8000) & 0xFFFF0000);
  else
    a = 0x7fff0000;
  int32_t t = sqrt_fix_series(a) >> 16;
  // An even shift leaves a factor sqrt(2), about 46340 / 32768. For x = 16, s is 26, t goes from
  // 23188 to 32792, and 32792 >> 13 gives 4.
  if ((s & 1) == 0) t = ((t * 46340 + 0x8000) >> 15) & 0xFFFE;
  return t >> (s / 2);
}

void float_to_s16(const float* in, int count, int16_t* out) {
  for (int i = 0; i < count; ++i) {
    const float v = in[i];
    out[i] = v > 32767.f ? 32767 : (v < -32768.f ? -32768 : static_cast<int16_t>(v));
  }
}

void interleave_s16(int from, int to, int count, const int16_t* a, const int16_t* b, int16_t* out_a,
                    int16_t* out_b) {
  if (from < to) {
    // Here count covers both channels: 5 samples split into 3 and 2. When merging it is per
    // channel, so out_a needs 2 * count.
    for (int i = 0; 2 * i < count; ++i) out_a[i] = a[2 * i];
    for (int i = 0; 2 * i + 1 < count; ++i) out_b[i] = a[2 * i + 1];
  } else {
    for (int i = 0; i < count; ++i) {
      out_a[2 * i] = a[i];
      out_a[2 * i + 1] = b[i];
    }
  }
}

}  // namespace pelmor_apm
