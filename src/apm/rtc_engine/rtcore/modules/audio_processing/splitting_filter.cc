/*
 * Splits a signal into a low and a high band at half the rate and joins them again. Even and odd
 * samples form two branches, each passing three cascaded all-pass sections; the sum and difference
 * of the branches give the bands, and synthesis reverses this. Every branch needs six state words
 * that the caller keeps between frames, separate for analysis and synthesis. Two guarded division
 * helpers stand apart from the filters.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/splitting_filter.h"

#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

// All-pass coefficients in unsigned Q16.
const uint16_t kAllPassSetA[3] = {6418, 36982, 57261};
const uint16_t kAllPassSetB[3] = {21333, 49062, 63010};

// Keeps the low 32 bits, so a sum that is too large wraps around.
inline int32_t W32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

inline int32_t SubSat32(int32_t a, int32_t b) {
  const int64_t d = static_cast<int64_t>(a) - b;
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// c + d * a with a in unsigned Q16, the low half of d taken unsigned.
inline int32_t ScaleDiff(uint16_t a, int32_t d, int32_t c) {
  // Multiplying the halves separately rounds down for negative d as well: d = -1 with a = 6418
  // gives -6418 + 6417 = -1.
  const int64_t high = static_cast<int64_t>(d >> 16) * a;
  const int64_t low = (static_cast<uint64_t>(static_cast<uint32_t>(d) & 0xFFFFu) * a) >> 16;
  return W32(c + high + low);
}

inline int16_t Sat16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// One first-order section y[n] = x[n-1] + a (x[n] - y[n-1]); state = (x[-1], y[-1]).
void Section(const int32_t* x, size_t n, uint16_t a, int32_t* x_state, int32_t* y_state,
             int32_t* y) {
  // The first sample takes its predecessors from the state, later ones from the arrays. x and y
  // must be different arrays, since x[k - 1] is still read after y[k - 1] is written.
  int32_t d = SubSat32(x[0], *y_state);
  y[0] = ScaleDiff(a, d, *x_state);
  for (size_t k = 1; k < n; ++k) {
    d = SubSat32(x[k], y[k - 1]);
    y[k] = ScaleDiff(a, d, x[k - 1]);
  }
  *x_state = x[n - 1];
  *y_state = y[n - 1];
}

// Three cascaded sections; `data` (Q10) is overwritten, the result goes to `out`.
void qmf_allpass(int32_t* data, size_t n, const uint16_t* coefs, int32_t* state, int32_t* out) {
  // Section reads x[0] and x[n - 1], so an empty block must stop here with the state unchanged.
  if (n == 0) return;
  Section(data, n, coefs[0], &state[0], &state[1], out);
  // Section 2 runs from out back into data.
  Section(out, n, coefs[1], &state[2], &state[3], data);
  Section(data, n, coefs[2], &state[4], &state[5], out);
}

}  // namespace

void qmf_analysis(const int16_t* in, size_t in_length, int16_t* low, int16_t* high, int32_t* state1,
                  int32_t* state2) {
  // The length bound protects the fixed stack arrays, and an even length gives both branches the
  // same number of samples.
  RTC_CHECK(in_length % 2 == 0 && in_length <= 2 * kQmfMaxBandLength);
  const size_t band = in_length / 2;
  int32_t half1[kQmfMaxBandLength], half2[kQmfMaxBandLength];
  int32_t y1[kQmfMaxBandLength], y2[kQmfMaxBandLength];
  for (size_t k = 0; k < band; ++k) {
    half2[k] = in[2 * k] * 1024;
    half1[k] = in[2 * k + 1] * 1024;
  }
  qmf_allpass(half1, band, kAllPassSetA, state1, y1);
  qmf_allpass(half2, band, kAllPassSetB, state2, y2);
  for (size_t k = 0; k < band; ++k) {
    // The shift by 11 removes the Q10 scaling and halves the sum; 1024 rounds. A steady input of
    // 100 gives 102400 in both branches, so low is 100 and high is 0.
    low[k] = Sat16(W32(static_cast<int64_t>(y1[k]) + y2[k] + 1024) >> 11);
    high[k] = Sat16(W32(static_cast<int64_t>(y1[k]) - y2[k] + 1024) >> 11);
  }
}

void qmf_synthesis(const int16_t* low, const int16_t* high, size_t band_length, int16_t* out,
                   int32_t* state1, int32_t* state2) {
  RTC_CHECK(band_length <= kQmfMaxBandLength);
  int32_t half1[kQmfMaxBandLength], half2[kQmfMaxBandLength];
  int32_t y1[kQmfMaxBandLength], y2[kQmfMaxBandLength];
  for (size_t k = 0; k < band_length; ++k) {
    // Sum and difference bring back the two branches: half1 leads to the odd output samples, half2
    // to the even ones.
    half1[k] = (low[k] + high[k]) * 1024;
    half2[k] = (low[k] - high[k]) * 1024;
  }
  // The coefficient sets are swapped compared with analysis. Each branch has then passed both
  // sets, which gives even and odd samples the same overall phase response; using the same order
  // as analysis would break the reconstruction.
  qmf_allpass(half1, band_length, kAllPassSetB, state1, y1);
  qmf_allpass(half2, band_length, kAllPassSetA, state2, y2);
  for (size_t k = 0; k < band_length; ++k) {
    out[2 * k] = Sat16(W32(static_cast<int64_t>(y2[k]) + 512) >> 10);
    out[2 * k + 1] = Sat16(W32(static_cast<int64_t>(y1[k]) + 512) >> 10);
  }
}

int32_t div_w32_w16(int32_t a, int32_t b) {
  // Only the low 16 bits of b count, as a signed value: 65537 divides by 1, and 65536 is treated
  // as 0.
  const int16_t den = static_cast<int16_t>(b);
  if (den == 0) return 0x7FFFFFFF;
  // INT32_MIN / -1 does not fit: saturate instead of overflowing.
  if (a == INT32_MIN && den == -1) return 0x7FFFFFFF;
  return a / den;
}

int16_t div_w32_w16_res16(int32_t a, int32_t b) {
  // Handled here because cutting 0x7FFFFFFF to 16 bits would give -1 instead of the maximum.
  if (static_cast<int16_t>(b) == 0) return 0x7FFF;
  // The quotient keeps only its low 16 bits: 100000 / 1 returns -31072.
  return static_cast<int16_t>(div_w32_w16(a, b));
}

}  // namespace pelmor_apm
