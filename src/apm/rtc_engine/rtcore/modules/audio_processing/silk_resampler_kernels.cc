/*
 * Integer filters that change the sample rate of 16-bit audio. The small kernels halve, quarter,
 * double or quadruple the rate with pairs of first-order all-pass sections, or shape the signal
 * with recursive filters. The two core kernels work in batches: each filters the input into a
 * scratch buffer behind the saved history, then steps through it at a Q16 position to compute FIR
 * outputs. Filter state is kept in the caller's words, so consecutive blocks of one stream must
 * use the same state in order.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/silk_resampler_kernels.h"

#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/resampler_tables.h"

namespace pelmor_apm {
namespace {

// Two's-complement wrapping adds: the recursions keep their fixed-point range by design, and
// extreme inputs must wrap as the integer arithmetic does rather than be undefined.
inline int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Shl(int32_t a, int s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << s); }

// Q16 fractions that SMULWB reads as signed. A negative one stands for the value plus 65536, and
// its users add y once more: y + SMULWB(y, -25727) is y * 39809 / 65536, about 0.607 * y.
constexpr int16_t kAllpassDown0 = -25727;
constexpr int16_t kAllpassDown1 = 9872;
constexpr int16_t kAllpassUp0 = 8102;
constexpr int16_t kAllpassUp1 = -28753;

constexpr int kFirOrder = 12;    // decimator FIR history
constexpr int kInterpOrder = 6;  // interpolator FIR history
constexpr int kMaxBatch = 480;   // core batch at most 10 ms at 48 kHz
constexpr int kFracPhases = 144;

}  // namespace

// SMULWB reads the low half of b as signed, and the rounded high half makes up for it. With a =
// 1000 and b = 98304 (1.5 in Q16) the low half gives -500 and the high half rounds to 2, adding
// 2000: the result is 1500.
int32_t SMULWW(int32_t a, int32_t b) {
  return Add(SMULWB(a, b), static_cast<int32_t>(static_cast<int64_t>(a) * RSHIFT_ROUND(b, 16)));
}

// Even samples go through one all-pass section and odd samples through the other; their sum is the
// low-passed signal at half the rate. An odd last sample is ignored.
void silk_down2(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  for (int32_t k = 0; k < count / 2; ++k) {
    int32_t in32 = in[2 * k] * 1024;
    int32_t y = Sub(in32, s[0]);
    int32_t x = Add(y, SMULWB(y, kAllpassDown0));
    int32_t o = Add(s[0], x);
    s[0] = Add(in32, x);
    in32 = in[2 * k + 1] * 1024;
    y = Sub(in32, s[1]);
    x = SMULWB(y, kAllpassDown1);
    o = Add(o, Add(s[1], x));
    s[1] = Add(in32, x);
    // Ten of the 11 bits undo the Q10 scaling and one halves the sum of the two branches. A steady
    // input of 100 settles at 102400 per branch, and 204800 >> 11 is 100 again.
    out[k] = sat16(RSHIFT_ROUND(o, 11));
  }
}

void silk_down4(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  for (int32_t k = 0; k < count / 4; ++k) {
    // The sum of two samples times 512 is their mean in Q10, so this is silk_down2 run on averaged
    // pairs.
    int32_t in32 = (in[4 * k] + in[4 * k + 1]) * 512;
    int32_t y = Sub(in32, s[0]);
    int32_t x = Add(y, SMULWB(y, kAllpassDown0));
    int32_t o = Add(s[0], x);
    s[0] = Add(in32, x);
    in32 = (in[4 * k + 2] + in[4 * k + 3]) * 512;
    y = Sub(in32, s[1]);
    x = SMULWB(y, kAllpassDown1);
    o = Add(o, Add(s[1], x));
    s[1] = Add(in32, x);
    out[k] = sat16(RSHIFT_ROUND(o, 11));
  }
}

// Each input sample feeds both sections; the first gives the even output and the second the odd
// one. The branches are not summed, so the shift is 10 rather than 11.
void silk_up2(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t in32 = in[k] * 1024;
    int32_t y = Sub(in32, s[0]);
    int32_t x = SMULWB(y, kAllpassUp0);
    out[2 * k] = sat16(RSHIFT_ROUND(Add(s[0], x), 10));
    s[0] = Add(in32, x);
    y = Sub(in32, s[1]);
    x = Add(y, SMULWB(y, kAllpassUp1));
    out[2 * k + 1] = sat16(RSHIFT_ROUND(Add(s[1], x), 10));
    s[1] = Add(in32, x);
  }
}

void silk_up4(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t in32 = in[k] * 1024;
    int32_t y = Sub(in32, s[0]);
    int32_t x = SMULWB(y, kAllpassUp0);
    int16_t v = sat16(RSHIFT_ROUND(Add(s[0], x), 10));
    s[0] = Add(in32, x);
    out[4 * k] = v;
    // Each of the two interpolated values is written twice: doubling by filter, then doubling by
    // repetition.
    out[4 * k + 1] = v;
    y = Sub(in32, s[1]);
    x = Add(y, SMULWB(y, kAllpassUp1));
    v = sat16(RSHIFT_ROUND(Add(s[1], x), 10));
    s[1] = Add(in32, x);
    out[4 * k + 2] = v;
    out[4 * k + 3] = v;
  }
}

// Computes y[k] = x[k] + c0 * y[k-1] + c1 * y[k-2] in Q8. s[0] already holds the whole feedback
// for the next sample and s[1] the part for the one after.
void silk_ar2(int32_t* s, int32_t* out_q8, const int16_t* in, const int16_t* c, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t o = Add(s[0], in[k] * 256);
    out_q8[k] = o;
    // Two extra bits before the 16-bit shift of SMULWB make the coefficients Q14: 16384 means 1.0.
    const int32_t o4 = Shl(o, 2);
    s[0] = Add(s[1], SMULWB(o4, c[0]));
    s[1] = SMULWB(o4, c[1]);
  }
}

// Two second-order sections in cascade: s[0] and s[1] belong to the first, s[2] and s[3] to the
// second, which takes o1 as input. The state is kept at a quarter of the signal scale, hence the
// shifts by 2 in both directions.
void silk_arma4(int32_t* s, int16_t* out, const int16_t* in, const int16_t* c, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t in_q8 = in[k] * 256;
    const int32_t o1 = Add(in_q8, Shl(s[0], 2));
    const int32_t o2 = Add(o1, Shl(s[2], 2));
    s[0] = Add(Add(s[1], SMULWB(in_q8, c[0])), SMULWB(o1, c[2]));
    s[2] = Add(Add(s[3], SMULWB(o1, c[1])), SMULWB(o2, c[4]));
    s[1] = Add(in_q8 >> 2, SMULWB(o1, c[3]));
    s[3] = Add(o1 >> 2, SMULWB(o2, c[5]));
    // c[6] is the output gain in Q16; adding 128 rounds the shift from Q8 to whole samples.
    out[k] = sat16(Add(128, SMULWB(o2, c[6])) >> 8);
  }
}

// Low-passes the input with silk_ar2, after an optional halving, and evaluates a 12-tap FIR at
// each output position. batch_size must not exceed kMaxBatch, or the stack buffers overflow.
void silk_down_fir(GeneralResampleState* st, int16_t* out, const int16_t* in, int32_t count) {
  int32_t buf[kMaxBatch + kFirOrder];
  int16_t half[kMaxBatch / 2 + 1];
  std::memcpy(buf, st->fir, kFirOrder * sizeof(int32_t));
  // The first two coefficients belong to silk_ar2; the FIR phases follow.
  const int16_t* fir = st->coefs + 2;
  const int32_t fracs = st->fir_fracs;
  const int32_t step = st->inv_ratio_q16;
  int32_t n = 0;
  while (true) {
    const int32_t n_in = count < st->batch_size ? count : st->batch_size;
    if (st->input_2x) {
      silk_down2(st->down2, half, in, n_in);
      n = n_in >> 1;
      silk_ar2(st->iir.s, buf + kFirOrder, half, st->coefs, n);
    } else {
      n = n_in;
      silk_ar2(st->iir.s, buf + kFirOrder, in, st->coefs, n);
    }
    const int32_t max_index = n * 65536;
    // index is a Q16 position in the filtered batch. With a step of 98304 the second output starts
    // at sample 1 with fraction 0x8000. The position restarts at 0 in each batch, with no
    // remainder carried over.
    for (int32_t index = 0; index < max_index; index += step) {
      const int32_t* v = buf + (index >> 16);
      int32_t sum = 0;
      if (fracs == 1) {
        // The single phase is symmetric, so mirrored taps are added first and share six
        // coefficients.
        for (int k = 0; k < 6; ++k) sum = Add(sum, SMULWB(Add(v[k], v[11 - k]), fir[k]));
      } else {
        // The fraction selects one of fracs phases: 0x8000 with fracs = 2 gives p = 1. The later
        // six taps use the mirrored phase, fracs - 1 - p, read backwards.
        const int32_t p = SMULWB(index & 0xFFFF, fracs);
        const int16_t* cp = fir + 6 * p;
        const int16_t* cq = fir + 6 * (fracs - 1 - p);
        for (int k = 0; k < 6; ++k) {
          sum = Add(sum, SMULWB(v[k], cp[k]));
          sum = Add(sum, SMULWB(v[11 - k], cq[k]));
        }
      }
      *out++ = sat16(RSHIFT_ROUND(sum, 6));
    }
    in += n_in;
    count -= n_in;
    if (count <= 0) break;
    // The last 12 filtered values become the history of the next batch; the regions can overlap
    // when n is below 12. After the final batch the loop exits first, so the copy below still
    // finds them at buf + n.
    std::memmove(buf, buf + n, kFirOrder * sizeof(int32_t));
  }
  std::memcpy(st->fir, buf + n, kFirOrder * sizeof(int32_t));
}

// Brings the input through st->up2 or silk_arma4 into buf, then interpolates with six taps.
void silk_iir_fir(GeneralResampleState* st, int16_t* out, const int16_t* in, int32_t count) {
  int16_t buf[2 * kMaxBatch + kInterpOrder];
  // Here st->fir holds plain 16-bit samples, whereas silk_down_fir keeps Q8 values there, so one
  // state cannot alternate between the two kernels.
  for (int k = 0; k < kInterpOrder; ++k) buf[k] = static_cast<int16_t>(st->fir[k]);
  const int32_t step = st->inv_ratio_q16;
  int32_t produced = 0;
  while (true) {
    const int32_t n = count < st->batch_size ? count : st->batch_size;
    if (st->input_2x) {
      st->up2(st->iir.s, buf + kInterpOrder, in, n);
    } else {
      silk_arma4(st->iir.s, buf + kInterpOrder, in, st->coefs, n);
    }
    // input_2x doubles as the shift count, so it must be 0 or 1.
    produced = n << st->input_2x;
    const int32_t max_index = produced * 65536;
    for (int32_t index = 0; index < max_index; index += step) {
      // A fraction of 0x8000 gives phase 72; the last three taps take row 71, its mirror, in
      // reverse order.
      const int32_t p = SMULWB(index & 0xFFFF, kFracPhases);
      const int16_t* v = buf + (index >> 16);
      const int16_t* a = kResamplerFracFIR144[p];
      const int16_t* b = kResamplerFracFIR144[kFracPhases - 1 - p];
      int32_t sum = v[0] * a[0];
      sum = Add(sum, v[1] * a[1]);
      sum = Add(sum, v[2] * a[2]);
      sum = Add(sum, v[3] * b[2]);
      sum = Add(sum, v[4] * b[1]);
      sum = Add(sum, v[5] * b[0]);
      *out++ = sat16(RSHIFT_ROUND(sum, 15));
    }
    in += n;
    count -= n;
    if (count <= 0) break;
    std::memmove(buf, buf + produced, kInterpOrder * sizeof(int16_t));
  }
  for (int k = 0; k < kInterpOrder; ++k) st->fir[k] = buf[produced + k];
}

}  // namespace pelmor_apm
