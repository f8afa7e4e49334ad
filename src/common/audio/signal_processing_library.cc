/*
 * Fixed-point building blocks for audio: peaks, correlation, energy, scaling, division, square
 * roots, filters, linear prediction, noise and resampling from 48 to 8 kHz. Nine of the routines
 * are reached through function pointers, which SigProc_Init sets to the portable versions. Sums
 * are mostly formed in 64 bits and then either wrapped to 32 bits or saturated, and which of the
 * two applies is part of each routine's result. Filters and resamplers keep their history in
 * arrays owned by the caller, which must be passed on unchanged from block to block.
 */
#include "common/audio/signal_processing_library.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// 32-bit two's-complement results of wider intermediates (the routines are specified in
// wrapping 32-bit arithmetic; computing wide and wrapping keeps that without signed overflow).
inline int32_t W32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
// Multiplies instead of shifting, because a left shift of a negative number is undefined in older
// C++ standards. Bits above 32 are dropped.
inline int32_t Shl32(int32_t v, int s) { return W32(static_cast<int64_t>(v) * (int64_t{1} << s)); }
inline int16_t Sat16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
// Keeps the low 16 bits without clamping: 40000 becomes -25536, where Sat16 gives 32767.
inline int16_t Lo16(int32_t v) { return static_cast<int16_t>(v); }

// Splits a Q31 value into its high 16 bits and the next 15 bits.
inline void Split(int32_t v, int16_t* hi, int16_t* low) {
  *hi = static_cast<int16_t>(v >> 16);
  *low = static_cast<int16_t>(W32(static_cast<int64_t>(v) - Shl32(*hi, 16)) >> 1);
}
// Inverse of Split except for the lowest bit, which is lost: 0x12345 splits into 1 and 0x11A2 and
// joins to 0x12344.
inline int32_t Join(int16_t hi, int16_t low) { return W32(Shl32(hi, 16) + Shl32(low, 1)); }

// Q31 polynomial square root (1 + g - g^2/2 + g^3/2 - 5g^4/8 + 7g^5/8) of a normalised value.
int32_t SqrtSeries(int32_t in) {
  const int32_t y = in / 2;
  // h is g in Q15, where g = (x - 1) / 2 and x is the input read as Q31. For x = 0.5, g is -0.25
  // and h is -8192.
  const int32_t h = (y - (int32_t{1} << 30)) >> 16;  // y < 2^30 keeps this negative or 0
  const int32_t a = W32(-2 * static_cast<int64_t>(h) * h);
  const int32_t a_hi = a >> 16;
  const int16_t b = Lo16(W32(static_cast<int64_t>(a_hi) * a_hi) >> 15);
  const int16_t c = Lo16(W32(static_cast<int64_t>(h) * h) >> 15);
  const int16_t d = Lo16(W32(static_cast<int64_t>(h) * b) >> 15);
  // All terms meet in Q31. 40960 and 57344 are 5/8 and 7/8 of 65536, which lifts Q15 to Q31. The
  // last constant adds 2^30, which turns y into 1 + g, and 0x8000 to round the caller's shift by
  // 16.
  int64_t r = static_cast<int64_t>(y) + (a >> 1) + static_cast<int64_t>(h) * c -
              40960 * static_cast<int64_t>(b) + 57344 * static_cast<int64_t>(d) + 0x40008000;
  return W32(r);
}

const int16_t kAllpassUpper[3] = {821, 6110, 12382};
const int16_t kAllpassLower[3] = {3050, 9368, 15063};

// Three first-order all-pass sections in Q14; s holds the chain's four states.
inline int32_t AllpassChain(int32_t x, int32_t* s, const int16_t* c) {
  int32_t diff = W32(static_cast<int64_t>(W32(static_cast<int64_t>(x) - s[1])) + 8192) >> 14;
  const int32_t t1 = W32(s[0] + static_cast<int64_t>(diff) * c[0]);
  // s[0] holds the previous input and s[1] to s[3] the previous outputs of the three sections.
  // Each is replaced only after its old value has been used, so these lines cannot be reordered.
  s[0] = x;
  diff = W32(static_cast<int64_t>(t1) - s[2]) >> 14;
  // The shift rounds down; adding 1 moves small negative differences to 0, so -1 >> 14 ends as 0
  // and not -1.
  if (diff < 0) diff += 1;
  const int32_t t0 = W32(s[1] + static_cast<int64_t>(diff) * c[1]);
  s[1] = t1;
  diff = W32(static_cast<int64_t>(t0) - s[3]) >> 14;
  if (diff < 0) diff += 1;
  s[3] = W32(s[2] + static_cast<int64_t>(diff) * c[2]);
  s[2] = t0;
  // Halved because callers add the outputs of two chains; the sum then keeps the level of the
  // input.
  return s[3] >> 1;
}

pthread_once_t g_init_once = PTHREAD_ONCE_INIT;

void InstallPortable() {
  SigProc_MaxAbsInt16 = SigProc_MaxAbsInt16C;
  SigProc_MaxAbsInt32 = SigProc_MaxAbsInt32C;
  SigProc_MaxInt16 = SigProc_MaxInt16C;
  SigProc_MaxInt32 = SigProc_MaxInt32C;
  SigProc_MinInt16 = SigProc_MinInt16C;
  SigProc_MinInt32 = SigProc_MinInt32C;
  SigProc_CrossCorrelation = SigProc_CrossCorrelationC;
  SigProc_DownsampleFast = SigProc_DownsampleFastC;
  SigProc_ScaleAndAddWithRound = SigProc_ScaleAndAddWithRoundC;
}

}  // namespace

// The pointers have their targets from the start, so calls made before SigProc_Init work as well.
SigProcMaxAbsInt16Fn SigProc_MaxAbsInt16 = SigProc_MaxAbsInt16C;
SigProcMaxAbsInt32Fn SigProc_MaxAbsInt32 = SigProc_MaxAbsInt32C;
SigProcMaxInt16Fn SigProc_MaxInt16 = SigProc_MaxInt16C;
SigProcMaxInt32Fn SigProc_MaxInt32 = SigProc_MaxInt32C;
SigProcMinInt16Fn SigProc_MinInt16 = SigProc_MinInt16C;
SigProcMinInt32Fn SigProc_MinInt32 = SigProc_MinInt32C;
SigProcCrossCorrelationFn SigProc_CrossCorrelation = SigProc_CrossCorrelationC;
SigProcDownsampleFastFn SigProc_DownsampleFast = SigProc_DownsampleFastC;
SigProcScaleAndAddWithRoundFn SigProc_ScaleAndAddWithRound = SigProc_ScaleAndAddWithRoundC;

// pthread_once makes concurrent and repeated calls harmless: the installation runs once, and a
// pointer changed after that is not reset by another call.
void SigProc_Init() { pthread_once(&g_init_once, InstallPortable); }

// Counts the left shifts that bring the highest magnitude bit to bit 30, just below the sign. 1
// gives 30, 0x40000000 gives 0 and -1 gives 31; zero has no such bit and gives 0.
int SigProc_NormW32(int32_t a) {
  if (a == 0) return 0;
  uint32_t v = static_cast<uint32_t>(a < 0 ? ~a : a);
  int n = 0;
  while ((v & 0x40000000u) == 0 && n < 31) {
    v <<= 1;
    ++n;
  }
  return n;
}

// Position of the highest set bit, counted from 1: 480 gives 9, and 0 gives 0.
int SigProc_BitLength(uint32_t n) {
  int bits = 0;
  while (n != 0) {
    ++bits;
    n >>= 1;
  }
  return bits;
}

// Works in 32 bits because the magnitude of -32768 is 32768, which is then reported as 32767. An
// empty vector gives 0.
int16_t SigProc_MaxAbsInt16C(const int16_t* vector, size_t length) {
  int32_t maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    const int32_t a = std::abs(static_cast<int32_t>(vector[i]));
    if (a > maximum) maximum = a;
  }
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

int32_t SigProc_MaxAbsInt32C(const int32_t* vector, size_t length) {
  int64_t maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    const int64_t a = std::llabs(static_cast<int64_t>(vector[i]));
    if (a > maximum) maximum = a;
  }
  return static_cast<int32_t>(maximum > 0x7FFFFFFF ? 0x7FFFFFFF : maximum);
}

// An empty vector gives INT16_MIN, the same as a vector holding nothing but that value.
int16_t SigProc_MaxInt16C(const int16_t* vector, size_t length) {
  int16_t maximum = INT16_MIN;
  for (size_t i = 0; i < length; ++i)
    if (vector[i] > maximum) maximum = vector[i];
  return maximum;
}

int32_t SigProc_MaxInt32C(const int32_t* vector, size_t length) {
  int32_t maximum = INT32_MIN;
  for (size_t i = 0; i < length; ++i)
    if (vector[i] > maximum) maximum = vector[i];
  return maximum;
}

int16_t SigProc_MinInt16C(const int16_t* vector, size_t length) {
  int16_t minimum = INT16_MAX;
  for (size_t i = 0; i < length; ++i)
    if (vector[i] < minimum) minimum = vector[i];
  return minimum;
}

int32_t SigProc_MinInt32C(const int32_t* vector, size_t length) {
  int32_t minimum = INT32_MAX;
  for (size_t i = 0; i < length; ++i)
    if (vector[i] < minimum) minimum = vector[i];
  return minimum;
}

// The strict comparison returns the first of several equal maxima. An empty vector also gives 0,
// so check the length before using the index.
size_t SigProc_MaxIndexInt16(const int16_t* vector, size_t length) {
  size_t index = 0;
  for (size_t i = 1; i < length; ++i)
    if (vector[i] > vector[index]) index = i;
  return index;
}

size_t SigProc_MaxIndexInt32(const int32_t* vector, size_t length) {
  size_t index = 0;
  for (size_t i = 1; i < length; ++i)
    if (vector[i] > vector[index]) index = i;
  return index;
}

void SigProc_FillInt16(int16_t* vector, int16_t value, size_t length) {
  for (size_t i = 0; i < length; ++i) vector[i] = value;
}

// samples must not exceed in_length, and the two arrays must not overlap.
void SigProc_CopyFromEnd(const int16_t* in, size_t in_length, size_t samples, int16_t* out) {
  std::memcpy(out, in + in_length - samples, samples * sizeof(int16_t));
}

// Computes one sum per lag and moves seq2 by step_seq2 in between; a negative step walks
// backwards. seq2 must be readable for dim_seq values at every lag. Each product is shifted before
// it is added, and the finished sum wraps to 32 bits.
void SigProc_CrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1, const int16_t* seq2,
                               size_t dim_seq, size_t dim_cross_correlation, int right_shifts,
                               int step_seq2) {
  for (size_t i = 0; i < dim_cross_correlation; ++i) {
    int64_t sum = 0;
    for (size_t j = 0; j < dim_seq; ++j)
      sum += (static_cast<int32_t>(seq1[j]) * seq2[j]) >> right_shifts;
    cross_correlation[i] = W32(sum);
    seq2 += step_seq2;
  }
}

int32_t SigProc_DotProductWithScale(const int16_t* a, const int16_t* b, size_t length,
                                    int scaling) {
  int64_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += (static_cast<int32_t>(a[i]) * b[i]) >> scaling;
  // Saturates, where the cross-correlation above wraps.
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(sum);
}

// Finds the right shift per square that lets `times` of them add up in 32 bits. For a peak of
// 32767 and 480 values, the square has 1 spare bit and 480 needs 9, so the shift is 8. A peak of
// 100 leaves 17 spare bits and needs no shift.
int16_t SigProc_GetScalingSquare(const int16_t* in, size_t length, size_t times) {
  int32_t maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    const int32_t a = std::abs(static_cast<int32_t>(in[i]));
    if (a > maximum) maximum = a;
  }
  if (maximum == 0) return 0;
  const int bits = SigProc_BitLength(static_cast<uint32_t>(times));
  const int t = SigProc_NormW32(maximum * maximum);
  return static_cast<int16_t>(t > bits ? 0 : bits - t);
}

// The energy is roughly the result times 2^scale_factor, so two results can be compared only after
// their scale factors are taken into account.
int32_t SigProc_Energy(const int16_t* vector, size_t length, int* scale_factor) {
  const int scaling = SigProc_GetScalingSquare(vector, length, length);
  int64_t energy = 0;
  for (size_t i = 0; i < length; ++i)
    energy += (static_cast<int32_t>(vector[i]) * vector[i]) >> scaling;
  *scale_factor = scaling;
  return W32(energy);
}

// Does not round or clamp by itself: a rounding term has to be included in `add`, and a result
// beyond 16 bits keeps only its low bits.
void SigProc_AffineTransform(int16_t* out, const int16_t* in, int16_t gain, int32_t add,
                             int right_shifts, size_t length) {
  for (size_t i = 0; i < length; ++i)
    out[i] = Lo16(W32(static_cast<int64_t>(gain) * in[i] + add) >> right_shifts);
}

void SigProc_Scale(int16_t* out, const int16_t* in, int16_t gain, int right_shifts, size_t length) {
  for (size_t i = 0; i < length; ++i)
    out[i] = Lo16((static_cast<int32_t>(in[i]) * gain) >> right_shifts);
}

int SigProc_ScaleAndAddWithRoundC(const int16_t* in1, int16_t gain1, const int16_t* in2,
                                  int16_t gain2, int right_shifts, int16_t* out, size_t length) {
  if (in1 == nullptr || in2 == nullptr || out == nullptr || length == 0 || right_shifts < 0)
    return -1;
  // Half of the divisor, for rounding: 8192 for a shift of 14. The second shift makes it 0 when
  // right_shifts is 0.
  const int32_t round = (int32_t{1} << right_shifts) >> 1;
  for (size_t i = 0; i < length; ++i) {
    const int64_t v = static_cast<int64_t>(gain1) * in1[i] + static_cast<int64_t>(gain2) * in2[i];
    out[i] = Lo16(W32(v + round) >> right_shifts);
  }
  return 0;
}

// A negative right_shifts shifts left, and bits pushed out at the top are lost.
void SigProc_ShiftInt16(int16_t* out, const int16_t* in, size_t length, int right_shifts) {
  for (size_t i = 0; i < length; ++i)
    out[i] = right_shifts > 0 ? Lo16(in[i] >> right_shifts) : Lo16(Shl32(in[i], -right_shifts));
}

// Same convention for the shift's sign, but the result is clamped to 16 bits; only the left shift
// itself wraps at 32.
void SigProc_ShiftInt32ToInt16(int16_t* out, const int32_t* in, size_t length, int right_shifts) {
  for (size_t i = 0; i < length; ++i)
    out[i] = Sat16(right_shifts >= 0 ? in[i] >> right_shifts : Shl32(in[i], -right_shifts));
}

int32_t SigProc_DivInt32ByInt16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFFFFFF;
  // INT32_MIN / -1 does not fit: saturate instead of overflowing.
  if (num == INT32_MIN && den == -1) return 0x7FFFFFFF;
  return num / den;
}

// Divides two Q31 values by estimating 1 / den and refining it with one Newton step. den must be
// normalised, with den_hi at least 16384, or the estimate overflows 16 bits. num must be smaller
// than den, as a quotient of 1 does not fit Q31. 0x20000000 over 0x40000000 gives about
// 0x40000000, which is 0.5.
int32_t SigProc_DivQ31HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
  const int16_t approx = Lo16(SigProc_DivInt32ByInt16(0x1FFFFFFF, den_hi));
  const int32_t den_approx = W32(2 * (static_cast<int64_t>(den_hi) * approx +
                                      ((static_cast<int32_t>(den_low) * approx) >> 15)));
  const int32_t t = W32(int64_t{0x7FFFFFFF} - den_approx);  // 2 - den * approx in Q30
  int16_t t_hi, t_low;
  Split(t, &t_hi, &t_low);
  const int32_t r = W32(2 * (static_cast<int64_t>(t_hi) * approx +
                             ((static_cast<int32_t>(t_low) * approx) >> 15)));  // Q29
  int16_t r_hi, r_low, num_hi, num_low;
  Split(r, &r_hi, &r_low);
  Split(num, &num_hi, &num_low);
  const int32_t q =
      W32(static_cast<int64_t>(num_hi) * r_hi + ((static_cast<int32_t>(num_hi) * r_low) >> 15) +
          ((static_cast<int32_t>(num_low) * r_hi) >> 15));
  return Shl32(q, 3);
}

int32_t SigProc_Sqrt(int32_t value) {
  // A negative value is treated as its magnitude, so -4 gives the same root as 4.
  int32_t a = value == INT32_MIN ? INT32_MAX : (value < 0 ? -value : value);
  if (a == 0) return 0;
  const int sh = SigProc_NormW32(a);
  a = Shl32(a, sh);
  // Rounds to the upper 16 bits; near the maximum this would carry into the sign bit, so the value
  // is capped instead.
  if (a < 0x7FFF8000)
    a = W32((static_cast<int64_t>(a) + 0x8000) & 0xFFFF0000);
  else
    a = 0x7FFF0000;
  int32_t x = SqrtSeries(a) >> 16;
  // With x the normalised input, the root is sqrt(x) * 2^((31 - sh) / 2), so an even sh leaves
  // half a power of two, supplied by 46340 / 32768, about 1.4142. For 4, sh is 28 and the series
  // gives 23188; this becomes 32792, and the shift by 14 leaves 2.
  if ((sh & 1) == 0) x = ((x * 46340 + 32768) >> 15) & 0xFFFE;  // times sqrt(1/2) in Q15
  return x >> (sh / 2);
}

// Builds the exact integer root from the top bit down, keeping a bit when the square still fits.
// For 10, bits 8 and 4 are too large and 2 and 1 stay, which gives 3.
int32_t SigProc_SqrtFloor(int32_t value) {
  if (value <= 0) return 0;
  int32_t root = 0;
  for (int k = 15; k >= 0; --k) {
    const int64_t trial = root + (int64_t{1} << k);
    if (trial * trial <= value) root = static_cast<int32_t>(trial);
  }
  return root;
}

int SigProc_DownsampleFastC(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                            size_t data_out_length, const int16_t* coefficients,
                            size_t coefficients_length, int factor, size_t delay) {
  if (data_out_length == 0 || coefficients_length == 0 || factor <= 0) return -1;
  // One past the newest input used. With delay 3, factor 2 and 80 outputs this is 3 + 2 * 79 + 1 =
  // 162.
  const size_t end = delay + static_cast<size_t>(factor) * (data_out_length - 1) + 1;
  if (data_in_length < end) return -1;
  // A delay shorter than the filter would read before the input.
  if (delay + 1 < coefficients_length) return -1;
  for (size_t i = delay; i < end; i += static_cast<size_t>(factor)) {
    // Half of 4096, so that the shift by 12 rounds the Q12 sum.
    int64_t out = 2048;
    for (size_t j = 0; j < coefficients_length; ++j)
      out += static_cast<int32_t>(coefficients[j]) * data_in[i - j];
    *data_out++ = Sat16(W32(out) >> 12);
  }
  return 0;
}

// For the first outputs the index i - j is negative: the caller must keep coefficients_length - 1
// earlier samples directly in front of `in`.
void SigProc_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* coefficients,
                             size_t coefficients_length, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    int64_t o = 0;
    for (size_t j = 0; j < coefficients_length; ++j)
      o += static_cast<int32_t>(coefficients[j]) *
           in[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(j)];
    int32_t v = W32(o);
    // These limits are the sums that round to 32767 and -32768: 32767 * 4096 + 2047 and -32768 *
    // 4096. Beyond them Lo16 would wrap.
    if (v > 134215679) v = 134215679;
    if (v < -134217728) v = -134217728;
    out[i] = Lo16((v + 2048) >> 12);
  }
}

// Feeds its own results back, so the last coefficients_length - 1 outputs must stand directly in
// front of `out`, and samples have to be computed in order.
void SigProc_FilterARFastQ12(const int16_t* in, int16_t* out, const int16_t* coefficients,
                             size_t coefficients_length, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    int64_t o = static_cast<int32_t>(coefficients[0]) * in[i];
    for (size_t j = 1; j < coefficients_length; ++j)
      o -= static_cast<int32_t>(coefficients[j]) *
           out[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(j)];
    int32_t v = W32(o);
    if (v > 134215679) v = 134215679;
    if (v < -134217728) v = -134217728;
    out[i] = Lo16((v + 2048) >> 12);
  }
}

size_t SigProc_FilterAR(const int16_t* a, size_t a_length, const int16_t* x, size_t x_length,
                        int16_t* state, size_t state_length, int16_t* state_low, int16_t* filtered,
                        int16_t* filtered_low) {
  for (size_t i = 0; i < x_length; ++i) {
    // Multiplying by 4096 treats a[0] as 1.0 in Q12; the array's own first entry is not read.
    int64_t o = static_cast<int64_t>(x[i]) * 4096;
    int64_t o_low = 0;
    for (size_t j = 1; j < a_length; ++j) {
      if (j <= i) {
        o -= static_cast<int32_t>(a[j]) * filtered[i - j];
        o_low -= static_cast<int32_t>(a[j]) * filtered_low[i - j];
      } else {
        // The newest history value is last in the state: j - i = 1 picks the final slot.
        // state_length must therefore be at least a_length - 1.
        const size_t k = state_length - (j - i);
        o -= static_cast<int32_t>(a[j]) * state[k];
        o_low -= static_cast<int32_t>(a[j]) * state_low[k];
      }
    }
    const int32_t sum = W32(W32(o) + static_cast<int64_t>(W32(o_low) >> 12));
    filtered[i] = Lo16(W32(static_cast<int64_t>(sum) + 2048) >> 12);
    // Keeps what the rounding to 16 bits took away, from -2048 to 2047, and feeds it back through
    // o_low so that rounding errors do not build up in the recursion.
    filtered_low[i] =
        Lo16(W32(static_cast<int64_t>(sum) - static_cast<int64_t>(filtered[i]) * 4096));
  }
  // Keep the newest outputs as the history of the next call. Copying the whole state (not
  // only a_length - 1 values) keeps every history slot the next call reads up to date.
  if (x_length >= state_length) {
    std::memcpy(state, filtered + x_length - state_length, state_length * sizeof(int16_t));
    std::memcpy(state_low, filtered_low + x_length - state_length, state_length * sizeof(int16_t));
  } else {
    const size_t keep = state_length - x_length;
    // The ranges overlap when the history moves down, hence memmove; the new outputs then fill the
    // end.
    std::memmove(state, state + x_length, keep * sizeof(int16_t));
    std::memmove(state_low, state_low + x_length, keep * sizeof(int16_t));
    std::memcpy(state + keep, filtered, x_length * sizeof(int16_t));
    std::memcpy(state_low + keep, filtered_low, x_length * sizeof(int16_t));
  }
  return x_length;
}

// Solves for the prediction coefficients one order at a time from the correlations R[0] to
// R[order], where no value may exceed R[0] in magnitude. A receives order + 1 values in Q12 and K
// receives `order` reflection coefficients in Q15. For order 1 with R = {1000, 500}, K[0] is about
// -16384 and A[1] about -2048. A return of 0 leaves A unwritten, though K may be partly filled.
int16_t SigProc_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, size_t order) {
  constexpr size_t kMaxOrder = 20;
  if (order == 0 || order > kMaxOrder) return 0;
  int16_t r_hi[kMaxOrder + 1], r_low[kMaxOrder + 1];
  int16_t a_hi[kMaxOrder + 1], a_low[kMaxOrder + 1];
  int16_t up_hi[kMaxOrder + 1], up_low[kMaxOrder + 1];

  const int norm = SigProc_NormW32(R[0]);
  // All values get the shift that normalises R[0]. The common factor cancels in the quotients, and
  // the division needs a normalised divisor.
  for (size_t i = 0; i <= order; ++i) Split(Shl32(R[i], norm), &r_hi[i], &r_low[i]);

  // First reflection coefficient: -R1 / R0.
  const int32_t r1 = Join(r_hi[1], r_low[1]);
  // Divides magnitudes and restores the sign afterwards.
  int32_t k = SigProc_DivQ31HiLow(r1 < 0 ? W32(-static_cast<int64_t>(r1)) : r1, r_hi[0], r_low[0]);
  if (r1 > 0) k = -k;
  int16_t k_hi, k_low;
  Split(k, &k_hi, &k_low);
  K[0] = k_hi;
  // Four bits of headroom, as the coefficients can grow beyond 1; Q27 holds values up to 16.
  Split(k >> 4, &a_hi[1], &a_low[1]);  // Q27

  // alpha = R0 * (1 - K^2)
  auto one_minus_k2 = [](int16_t hi, int16_t low) {
    int32_t kk =
        W32(2 * (((static_cast<int32_t>(hi) * low) >> 14) + static_cast<int64_t>(hi) * hi));
    if (kk < 0) kk = W32(-static_cast<int64_t>(kk));
    return W32(int64_t{0x7FFFFFFF} - kk);
  };
  auto mul_q31 = [](int16_t x_hi, int16_t x_low, int16_t y_hi, int16_t y_low) {
    return W32(2 *
               (static_cast<int64_t>(x_hi) * y_hi + ((static_cast<int32_t>(x_hi) * y_low) >> 15) +
                ((static_cast<int32_t>(x_low) * y_hi) >> 15)));
  };
  int16_t t_hi, t_low;
  Split(one_minus_k2(k_hi, k_low), &t_hi, &t_low);
  int32_t alpha = mul_q31(r_hi[0], r_low[0], t_hi, t_low);
  // alpha, the remaining prediction error, is kept normalised for the next division; alpha_exp
  // collects the shifts so that they can be undone.
  int alpha_exp = SigProc_NormW32(alpha);
  int16_t alpha_hi, alpha_low;
  Split(Shl32(alpha, alpha_exp), &alpha_hi, &alpha_low);

  for (size_t i = 2; i <= order; ++i) {
    int64_t acc = 0;
    for (size_t j = 1; j < i; ++j) acc += mul_q31(r_hi[j], r_low[j], a_hi[i - j], a_low[i - j]);
    // The products carry the Q27 scale of the coefficients; the shift by 4 brings the sum back to
    // the scale of R before R[i] is added.
    int32_t r = Shl32(W32(acc), 4);
    r = W32(static_cast<int64_t>(r) + Join(r_hi[i], r_low[i]));
    int32_t ki =
        SigProc_DivQ31HiLow(r < 0 ? W32(-static_cast<int64_t>(r)) : r, alpha_hi, alpha_low);
    if (r > 0) ki = -ki;
    // Undo alpha's normalisation, saturating to the 32-bit range.
    const int n = SigProc_NormW32(ki);
    if (n > alpha_exp || ki == 0)
      ki = Shl32(ki, alpha_exp);
    else
      ki = ki > 0 ? INT32_MAX : INT32_MIN;
    Split(ki, &k_hi, &k_low);
    // A value saturated above has a high part of 32767 or -32768, so it ends here as well.
    if (std::abs(static_cast<int32_t>(k_hi)) > 32750) return 0;  // unstable
    K[i - 1] = k_hi;
    // Results go to separate arrays because the update pairs j with i - j: for i = 3, the new a[1]
    // needs the old a[2] and the new a[2] the old a[1].
    for (size_t j = 1; j < i; ++j) {
      const int32_t v = W32(static_cast<int64_t>(Join(a_hi[j], a_low[j])) +
                            mul_q31(k_hi, k_low, a_hi[i - j], a_low[i - j]));
      Split(v, &up_hi[j], &up_low[j]);
    }
    Split(ki >> 4, &up_hi[i], &up_low[i]);
    Split(one_minus_k2(k_hi, k_low), &t_hi, &t_low);
    alpha = mul_q31(alpha_hi, alpha_low, t_hi, t_low);
    const int alpha_norm = SigProc_NormW32(alpha);
    Split(Shl32(alpha, alpha_norm), &alpha_hi, &alpha_low);
    // The shifts add up, since each new alpha is derived from the already normalised one.
    alpha_exp += alpha_norm;
    for (size_t j = 1; j <= i; ++j) {
      a_hi[j] = up_hi[j];
      a_low[j] = up_low[j];
    }
  }
  A[0] = 4096;
  for (size_t i = 1; i <= order; ++i) {
    const int32_t v = Join(a_hi[i], a_low[i]);
    // Doubling Q27 gives Q28, and the rounded shift by 16 leaves Q12, where 4096 is 1.0.
    A[i] = Lo16(W32(static_cast<int64_t>(v) * 2 + 32768) >> 16);
  }
  return 1;
}

// 256 Gaussian samples with standard deviation 8192 (Q13). Made offline from the normal
// quantiles at (i + 0.5) / 256, rounded, with the two extremes set to -22760 and 23319,
// shuffled with a fixed seed, and with the four samples 9178, -7260, 40, 10189 (each
// replacing the quantile nearest to it) placed first.
const int16_t kSigProcRandNTable[256] = {
    9178,   -7260,  40,     10189,  -1086,  6975,   -5576,  17257,  8899,  2400,   -4324,  11725,
    -8341,  3780,   -3869,  -5780,  -8076,  -7693,  13262,  -7570,  8207,  6860,   -6635,  -4983,
    7327,   5475,   -3514,  8615,   2484,   -8756,  522,    -13262, -5276, -2907,  -4416,  -1411,
    -1005,  4140,   9346,   201,    -9346,  -6975,  -16002, 7693,   1167,  -6199,  10702,  -15038,
    -11295, 5375,   8756,   3079,   5780,   -14246, -6747,  -3602,  4697,  2907,   -9502,  5677,
    7946,   -2233,  1820,   2737,   3959,   4416,   -3691,  2993,   -8899, 763,    1005,   -120,
    2150,   16002,  1737,   5178,   4887,   12699,  -602,   -3959,  -361,  -5475,  1086,   2822,
    15038,  -4049,  -7946,  -15493, -4697,  -3426,  4603,   -7819,  120,   3339,   -1820,  7570,
    -7448,  9661,   1574,   -281,   -2568,  -6415,  -8477,  8477,   4792,  12439,  -6093,  2317,
    -6306,  -4232,  -4140,  11091,  2568,   5987,   8341,   -1167,  -2822, 3165,   -201,   5883,
    3426,   6747,   6199,   844,    -4792,  -2400,  3602,   10517,  -1902, -2067,  14246,  -2484,
    -22760, 281,    1411,   -1329,  -924,   13895,  7208,   -10517, 5276,  3869,   1656,   -8615,
    5080,   19130,  4049,   -10893, -5883,  14625,  -7327,  -844,   3691,  -10161, 4232,   -11725,
    20648,  4509,   -2653,  -441,   -5080,  2233,   -2737,  1492,   602,   -2317,  3252,   -5677,
    1984,   -1737,  -763,   -5375,  -13895, -1248,  6093,   -9045,  -6860, -1492,  -11506, -1984,
    -11091, 11953,  -12439, -40,    8076,   -10702, -20648, -8207,  11506, 1329,   -5178,  -3339,
    23319,  -2150,  -12699, -17257, 361,    3514,   11295,  924,    9502,  -1574,  -7091,  7448,
    -18076, 12973,  -5987,  -9990,  -3252,  -11953, -1656,  4983,   7091,  1902,   7819,   1248,
    10893,  -9194,  -12191, 2653,   6415,   -4887,  -14625, 441,    -3079, 12191,  6306,   4324,
    5576,   -10336, 18076,  -12973, -19130, -13569, -9823,  13569,  6635,  -3780,  -6524,  -3165,
    -16581, -9661,  9045,   15493,  16581,  9823,   -683,   6524,   2067,  -522,   10336,  683,
    9990,   -4509,  -2993,  -4603,
};

// Advances the caller's seed on each call, so equal seeds give equal sequences. Starting from 0,
// the seed becomes 1 and the first table entry, 9178, is returned.
int16_t SigProc_RandN(uint32_t* seed) {
  *seed = (*seed * 69069u + 1u) & 0x7FFFFFFFu;
  // The seed has 31 bits, and its top 8 select one of the 256 entries; the low bits of such a
  // generator are the least random.
  return kSigProcRandNTable[*seed >> 23];
}

// Halves the rate by sending even samples through one all-pass chain and odd ones through the
// other, then adding the two. state holds 8 values, 4 per chain. The output stays in Q15 scale,
// and an unpaired last sample is ignored.
void SigProc_DownBy2ShortToInt(const int16_t* in, size_t length, int32_t* out, int32_t* state) {
  for (size_t i = 0; i < length / 2; ++i) {
    // Lifts the sample to Q15 and adds half a unit, which rounds the result once a later stage
    // shifts the 15 bits away.
    const int32_t even = in[2 * i] * 32768 + 16384;
    const int32_t odd = in[2 * i + 1] * 32768 + 16384;
    const int32_t lower = AllpassChain(even, state, kAllpassLower);
    const int32_t upper = AllpassChain(odd, state + 4, kAllpassUpper);
    out[i] = W32(static_cast<int64_t>(lower) + upper);
  }
}

void SigProc_DownBy2IntToShort(const int32_t* in, size_t length, int16_t* out, int32_t* state) {
  for (size_t i = 0; i < length / 2; ++i) {
    const int32_t lower = AllpassChain(in[2 * i], state, kAllpassLower);
    const int32_t upper = AllpassChain(in[2 * i + 1], state + 4, kAllpassUpper);
    // Returns from Q15 to sample scale; clamping is needed because filter overshoot can leave the
    // 16-bit range.
    out[i] = Sat16(W32(static_cast<int64_t>(lower) + upper) >> 15);
  }
}

void SigProc_LowPassBy2IntToInt(const int32_t* in, size_t length, int32_t* out, int32_t* state) {
  // in and out must not overlap: later loops still read inputs after the first has written
  // outputs.
  const size_t half = length / 2;
  // Even outputs: odd inputs (one behind, the last of the previous call first) through the
  // lower chain plus even inputs through the upper chain.
  int32_t x = state[12];
  for (size_t i = 0; i < half; ++i) {
    out[2 * i] = AllpassChain(x, state, kAllpassLower);
    x = in[2 * i + 1];
  }
  for (size_t i = 0; i < half; ++i) {
    const int32_t upper = AllpassChain(in[2 * i], state + 4, kAllpassUpper);
    out[2 * i] = W32(static_cast<int64_t>(out[2 * i]) + upper) >> 15;
  }
  // Odd outputs: even inputs through the lower chain plus odd inputs through the upper chain.
  for (size_t i = 0; i < half; ++i)
    out[2 * i + 1] = AllpassChain(in[2 * i], state + 8, kAllpassLower);
  for (size_t i = 0; i < half; ++i) {
    // The chain stores each odd input in state[12], so after the loop the last one is there for
    // the start of the next call. That is why x was read before this loop.
    const int32_t upper = AllpassChain(in[2 * i + 1], state + 12, kAllpassUpper);
    out[2 * i + 1] = W32(static_cast<int64_t>(out[2 * i + 1]) + upper) >> 15;
  }
}

// Each block makes 2 outputs and moves on 3 inputs, but reads 9 of them, so in must hold 3 *
// blocks + 6 values. The second filter is the first one mirrored and starts one sample later. The
// output is in Q15 with the rounding half included.
void SigProc_Resample3To2(const int32_t* in, int32_t* out, size_t blocks) {
  static const int16_t kCoefficients[2][8] = {{778, -2050, 1087, 23285, 12903, -3783, 441, 222},
                                              {222, 441, -3783, 12903, 23285, 1087, -2050, 778}};
  for (size_t m = 0; m < blocks; ++m) {
    int64_t first = 16384;
    int64_t second = 16384;
    for (int k = 0; k < 8; ++k) {
      first += static_cast<int64_t>(kCoefficients[0][k]) * in[k];
      second += static_cast<int64_t>(kCoefficients[1][k]) * in[k + 1];
    }
    out[0] = W32(first);
    out[1] = W32(second);
    in += 3;
    out += 2;
  }
}

// Takes 480 samples down to 80: 240 at 24 kHz, a low-pass at that rate, 160 at 16 kHz, then 80 at
// 8 kHz. work needs at least 496 elements, as the first stage fills indices 256 to 495.
void SigProc_Resample48To8(const int16_t* in, int16_t* out, SigProcState48To8* state,
                           int32_t* work) {
  SigProc_DownBy2ShortToInt(in, 480, work + 256, state->S_48_24);
  SigProc_LowPassBy2IntToInt(work + 256, 240, work + 16, state->S_24_24);
  // Puts the end of the previous block directly in front of the new samples at work + 16, so the
  // 3-to-2 filter runs across the boundary without a gap. The old history must be copied out
  // before the next line replaces it.
  std::memcpy(work + 8, state->S_24_16, sizeof(state->S_24_16));
  std::memcpy(state->S_24_16, work + 248, sizeof(state->S_24_16));
  // Works within one array: the outputs start 8 elements before the inputs and advance more
  // slowly, so they never overwrite a value still to be read.
  SigProc_Resample3To2(work + 8, work, 80);
  SigProc_DownBy2IntToShort(work, 160, out, state->S_16_8);
}

// Zero history makes the next block start as if silence came before it; a new state needs this
// before its first block.
void SigProc_ResetResample48To8(SigProcState48To8* state) { std::memset(state, 0, sizeof(*state)); }
