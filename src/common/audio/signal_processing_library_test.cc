/*
 * Checks the fixed-point routines against hand-worked values, floating-point references and
 * full-scale random input. Most tests feed short literal vectors whose results can be followed by
 * hand, including rounding, saturation and refused arguments. The filter and resampler tests run
 * over several blocks, because state handed from one call to the next is part of what they verify.
 * Two helpers generate tones, push them through the 48 kHz to 8 kHz chain and measure what comes
 * out.
 */
#include "common/audio/signal_processing_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(SigProcTest, ExtremesOfVectors) {
  SigProc_Init();
  const int16_t v16[] = {3, -32768, 7, 7, -2};
  // The magnitude of -32768 does not fit in 16 bits, so the result saturates at 32767.
  EXPECT_EQ(SigProc_MaxAbsInt16(v16, 5), 32767);
  EXPECT_EQ(SigProc_MaxAbsInt16(v16, 0), 0);
  EXPECT_EQ(SigProc_MaxInt16(v16, 5), 7);
  EXPECT_EQ(SigProc_MinInt16(v16, 5), -32768);
  // The maximum 7 sits at indices 2 and 3; ties resolve to the first.
  EXPECT_EQ(SigProc_MaxIndexInt16(v16, 5), 2u);
  EXPECT_EQ(SigProc_MaxIndexInt16(v16, 0), 0u);
  const int32_t v32[] = {INT32_MIN, 5, 9, 9};
  EXPECT_EQ(SigProc_MaxAbsInt32(v32, 4), 0x7FFFFFFF);
  EXPECT_EQ(SigProc_MaxInt32(v32, 4), 9);
  EXPECT_EQ(SigProc_MinInt32(v32, 4), INT32_MIN);
  EXPECT_EQ(SigProc_MaxIndexInt32(v32, 4), 2u);
  // An empty vector yields the starting value of the search: the lowest value for a maximum, the
  // highest for a minimum.
  EXPECT_EQ(SigProc_MaxInt16(v16, 0), INT16_MIN);
  EXPECT_EQ(SigProc_MinInt32(v32, 0), INT32_MAX);
}

TEST(SigProcTest, SquareRoots) {
  struct Case {
    int32_t in;
    int32_t sqrt;
  };
  // A negative input gives the root of its magnitude. The root of 1 << 30 is 32768, but the
  // approximation gives 32792, about 0.07 % high; SigProc_SqrtFloor below is exact.
  const Case cases[] = {{0, 0},        {4, 2},          {65536, 256},
                        {-65536, 256}, {1000000, 1000}, {1 << 30, 32792}};
  for (const Case& c : cases) EXPECT_EQ(SigProc_Sqrt(c.in), c.sqrt) << c.in;
  EXPECT_EQ(SigProc_SqrtFloor(1 << 30), 32768);
  EXPECT_EQ(SigProc_SqrtFloor(99), 9);
  // 46340 squared is 2147395600, while 46341 squared already exceeds INT32_MAX.
  EXPECT_EQ(SigProc_SqrtFloor(INT32_MAX), 46340);
  // The polynomial root stays within 0.2 % of the true root over the range.
  for (int32_t v = 7; v < INT32_MAX / 3; v = v * 3 + 1) {
    const double expected = std::sqrt(static_cast<double>(v));
    // The extra 1 allows for the integer result, which dominates at small values: for 7 the
    // relative part is only about 0.005.
    EXPECT_NEAR(SigProc_Sqrt(v), expected, expected * 0.002 + 1) << v;
  }
}

TEST(SigProcTest, Division) {
  EXPECT_EQ(SigProc_DivInt32ByInt16(7, 0), 0x7FFFFFFF);
  EXPECT_EQ(SigProc_DivInt32ByInt16(-7, 2), -3);
  // The true quotient 2^31 is one above INT32_MAX, so it saturates, giving the same value as
  // division by zero.
  EXPECT_EQ(SigProc_DivInt32ByInt16(INT32_MIN, -1), 0x7FFFFFFF);
  // 0.25 / 0.5 in Q31 with a normalised denominator 0.5 (hi 16384, low 0).
  const int32_t q = SigProc_DivQ31HiLow(1 << 29, 16384, 0);
  EXPECT_NEAR(q, 1 << 30, 1 << 16);
  // 0.3 / 0.75
  const int32_t den = static_cast<int32_t>(0.75 * 2147483648.0);
  const int16_t hi = static_cast<int16_t>(den >> 16);
  // The low part holds the remaining bits without the lowest one, so it fits in 15 bits and den is
  // about (hi << 16) + (low << 1). For 0.75, hi is 24576 and low is 0.
  const int16_t low = static_cast<int16_t>((den - (hi << 16)) >> 1);
  EXPECT_NEAR(SigProc_DivQ31HiLow(static_cast<int32_t>(0.3 * 2147483648.0), hi, low) / 2147483648.0,
              0.4, 1e-4);
}

TEST(SigProcTest, RandNAdvancesSeedAndReadsTable) {
  uint32_t seed = 0;
  EXPECT_EQ(SigProc_RandN(&seed), 9178);
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(kSigProcRandNTable[1], -7260);
  EXPECT_EQ(kSigProcRandNTable[2], 40);
  EXPECT_EQ(kSigProcRandNTable[3], 10189);
  // Starting both extremes at 0 works because the table holds values of both signs.
  int lo = 0, hi = 0;
  double sum = 0, sum2 = 0;
  for (int16_t v : kSigProcRandNTable) {
    lo = std::min<int>(lo, v);
    hi = std::max<int>(hi, v);
    sum += v;
    sum2 += static_cast<double>(v) * v;
  }
  EXPECT_EQ(lo, -22760);
  EXPECT_EQ(hi, 23319);
  EXPECT_NEAR(sum / 256, 0, 50);
  // 8192 is 1.0 in Q13. The root of the mean square stands for the standard deviation only because
  // the mean was just shown to be near zero.
  EXPECT_NEAR(std::sqrt(sum2 / 256), 8192, 300);
}

TEST(SigProcTest, ScalingAndShifts) {
  const int16_t a[] = {3};
  const int16_t b[] = {0};
  int16_t out[4];
  EXPECT_EQ(SigProc_ScaleAndAddWithRound(a, 1, b, 1, 1, out, 1), 0);
  // Half the divisor is added before the shift: (3 + 1) >> 1 is 2, where plain shifting would give
  // 1.
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(SigProc_ScaleAndAddWithRound(a, 1, b, 1, 1, out, 0), -1);
  EXPECT_EQ(SigProc_ScaleAndAddWithRound(a, 1, b, 1, -1, out, 1), -1);
  EXPECT_EQ(SigProc_ScaleAndAddWithRound(nullptr, 1, b, 1, 1, out, 1), -1);

  const int16_t in[] = {100, -100, 7, -7};
  SigProc_Scale(out, in, 3, 1, 4);
  EXPECT_EQ(out[0], 150);
  // The shift rounds towards minus infinity: -21 >> 1 is -11, not -10.
  EXPECT_EQ(out[3], -11);
  SigProc_AffineTransform(out, in, 2, 10, 2, 4);
  // The offset is added before the shift: (200 + 10) >> 2 is 52, and (-200 + 10) >> 2 is -48.
  EXPECT_EQ(out[0], 52);
  EXPECT_EQ(out[1], -48);
  SigProc_ShiftInt16(out, in, 4, 2);
  EXPECT_EQ(out[1], -25);
  // A negative shift count moves left, so -100 becomes -400.
  SigProc_ShiftInt16(out, in, 4, -2);
  EXPECT_EQ(out[1], -400);
  const int32_t wide[] = {1 << 20, -(1 << 20), 1000};
  SigProc_ShiftInt32ToInt16(out, wide, 3, 4);
  // 2^20 >> 4 is 65536, which is clamped to the 16-bit range instead of wrapping.
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 62);
  SigProc_ShiftInt32ToInt16(out, wide + 2, 1, -3);
  EXPECT_EQ(out[0], 8000);

  int16_t fill[3];
  SigProc_FillInt16(fill, -5, 3);
  EXPECT_EQ(fill[2], -5);
  SigProc_CopyFromEnd(in, 4, 2, fill);
  EXPECT_EQ(fill[0], 7);
  EXPECT_EQ(fill[1], -7);
}

TEST(SigProcTest, EnergyScalesToAvoidOverflow) {
  std::vector<int16_t> loud(240, 32767);
  int shift = -1;
  EXPECT_EQ(SigProc_GetScalingSquare(loud.data(), 240, 240), 7);  // bits(240)=8, norm=1
  const int32_t e = SigProc_Energy(loud.data(), 240, &shift);
  EXPECT_EQ(shift, 7);
  // Each product is shifted before it is summed. The total is 2013143040, just inside int32; a
  // shift of 6 would double it and overflow.
  EXPECT_EQ(e, 240 * ((32767 * 32767) >> 7));
  std::vector<int16_t> zero(10, 0);
  EXPECT_EQ(SigProc_GetScalingSquare(zero.data(), 10, 10), 0);
  const int16_t small[] = {3, 4};
  EXPECT_EQ(SigProc_Energy(small, 2, &shift), 25);
  EXPECT_EQ(shift, 0);
  EXPECT_EQ(SigProc_DotProductWithScale(small, small, 2, 0), 25);
  // Unscaled, the sum is about 2.6e11, so the return value saturates.
  EXPECT_EQ(SigProc_DotProductWithScale(loud.data(), loud.data(), 240, 0), INT32_MAX);
}

TEST(SigProcTest, CrossCorrelationStepsSecondSequence) {
  const int16_t a[] = {1, 2, 3};
  const int16_t b[] = {1, 1, 1, 1, 2};
  int32_t out[3];
  // Lag i pairs a[j] with b[i + j], so three lags of three samples need five values in b. The last
  // is 1 + 2 + 3 * 2 = 9.
  SigProc_CrossCorrelation(out, a, b, 3, 3, 0, 1);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[1], 6);
  EXPECT_EQ(out[2], 9);
  // With step -1 the window moves backwards from b + 2, so lag 1 reads b[1] to b[3]. Its products
  // 1, 2, 3 are halved one by one to 0 + 1 + 1; halving their sum would give 3.
  SigProc_CrossCorrelation(out, a, b + 2, 3, 2, 1, -1);
  EXPECT_EQ(out[0], (1 >> 1) + (2 >> 1) + (6 >> 1));
  EXPECT_EQ(out[1], 0 + 1 + 1);
}

TEST(SigProcTest, DownsampleFastDecimatesAndRefusesShortInput) {
  int16_t in[10];
  for (int i = 0; i < 10; ++i) in[i] = static_cast<int16_t>(100 * i);
  const int16_t avg[] = {2048, 2048};  // (x[i] + x[i-1]) / 2 in Q12
  int16_t out[4];
  EXPECT_EQ(SigProc_DownsampleFast(in, 10, out, 4, avg, 2, 2, 1), 0);
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[1], 250);
  EXPECT_EQ(out[3], 650);
  // Output i is centred on in[delay + i * factor]. Four outputs reach in[1 + 3 * 2] = in[7], so
  // eight samples are the minimum and seven are refused.
  EXPECT_EQ(SigProc_DownsampleFast(in, 7, out, 4, avg, 2, 2, 1), -1);
  EXPECT_EQ(SigProc_DownsampleFast(in, 10, out, 0, avg, 2, 2, 1), -1);
  EXPECT_EQ(SigProc_DownsampleFast(in, 10, out, 4, avg, 0, 2, 1), -1);
  // With no delay the two-tap filter would need in[-1] for its first output.
  EXPECT_EQ(SigProc_DownsampleFast(in, 10, out, 4, avg, 2, 2, 0), -1);
}

TEST(SigProcTest, FastQ12Filters) {
  const int16_t x[] = {0, 0, 4096, 0, 0, 0};  // two history samples first
  const int16_t b[] = {2048, 1024, 1024};
  int16_t y[4];
  // An impulse of 4096, 1.0 in Q12, reads the coefficients back in order.
  SigProc_FilterMAFastQ12(x + 2, y, b, 3, 4);
  EXPECT_EQ(y[0], 2048);
  EXPECT_EQ(y[1], 1024);
  EXPECT_EQ(y[2], 1024);
  EXPECT_EQ(y[3], 0);
  // y[n] = x[n] - 0.5 y[n-1]
  const int16_t a[] = {4096, 2048};
  // buf[0] is the earlier output that the recursion reads, hence five entries for four results.
  int16_t buf[5] = {0, 0, 0, 0, 0};
  const int16_t in[] = {1000, 0, 0, 0};
  SigProc_FilterARFastQ12(in, buf + 1, a, 2, 4);
  EXPECT_EQ(buf[1], 1000);
  EXPECT_EQ(buf[2], -500);
  EXPECT_EQ(buf[3], 250);
  EXPECT_EQ(buf[4], -125);
}

TEST(SigProcTest, FilterARMatchesReferenceAcrossBlocks) {
  // y[n] = x[n] + 0.9 y[n-1] - 0.2 y[n-2] (a in Q12)
  const int16_t a[] = {4096, -3686, 819};
  std::vector<int16_t> x(64);
  // The subtraction is unsigned and wraps below zero; the cast to int16_t restores the intended
  // value in -1000 to 1000.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>((i * 7919) % 2001 - 1000);
  int16_t state[2] = {0, 0}, state_low[2] = {0, 0};
  std::vector<int16_t> y(64), y_low(64);
  EXPECT_EQ(SigProc_FilterAR(a, 3, x.data(), 40, state, 2, state_low, y.data(), y_low.data()), 40u);
  // The second block continues from the state the first call left, so any loss at the seam would
  // show against the unbroken reference below.
  SigProc_FilterAR(a, 3, x.data() + 40, 24, state, 2, state_low, y.data() + 40, y_low.data() + 40);
  double y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // The reference uses the quantised coefficients, not 0.9 and 0.2, so that only the filter's
    // arithmetic error counts.
    const double v = x[i] - (-3686 / 4096.0) * y1 - (819 / 4096.0) * y2;
    EXPECT_NEAR(y[i] + y_low[i] / 4096.0, v, 0.01) << i;
    y2 = y1;
    y1 = v;
  }
}

TEST(SigProcTest, LevinsonDurbin) {
  const int32_t r[] = {100, 99, 98};
  int16_t a[3], k[2];
  EXPECT_EQ(SigProc_LevinsonDurbin(r, a, k, 2), 1);
  EXPECT_EQ(a[0], 4096);
  EXPECT_NEAR(k[0], -0.99 * 32768, 40);
  // After the first step the residual is 1 - 0.99^2 = 0.0199, and the second lag misses its
  // prediction by 0.98 - 0.9801 = -0.0001.
  EXPECT_NEAR(k[1], 0.0001 / 0.0199 * 32768, 40);
  // An AR(1) process with pole 0.9.
  const int32_t ar1[] = {1 << 20, static_cast<int32_t>(0.9 * (1 << 20)),
                         static_cast<int32_t>(0.81 * (1 << 20))};
  EXPECT_EQ(SigProc_LevinsonDurbin(ar1, a, k, 2), 1);
  EXPECT_NEAR(a[1], -0.9 * 4096, 3);
  EXPECT_NEAR(a[2], 0, 3);
  // Order 1 never checks its coefficient.
  const int32_t full[] = {100, 100};
  EXPECT_EQ(SigProc_LevinsonDurbin(full, a, k, 1), 1);
  // A second coefficient of magnitude 1 is unstable.
  const int32_t unstable[] = {100, 0, -100};
  EXPECT_EQ(SigProc_LevinsonDurbin(unstable, a, k, 2), 0);
}

// Correlates with a cosine and a sine, so the phase of the tone does not matter. x must be longer
// than skip, which drops the filter's start-up. The estimate is accurate when the rest spans whole
// periods, as 1200 samples at 8 kHz do for 300 Hz (45 periods).
double ToneAmplitude(const std::vector<int16_t>& x, size_t skip, double freq, double rate) {
  double re = 0, im = 0;
  const size_t n = x.size() - skip;
  for (size_t i = skip; i < x.size(); ++i) {
    re += x[i] * std::cos(2 * M_PI * freq * i / rate);
    im += x[i] * std::sin(2 * M_PI * freq * i / rate);
  }
  return 2 * std::sqrt(re * re + im * im) / n;
}

// One state serves all blocks, and the sine's phase runs on through b * 480 + i, so block borders
// add no jump to the signal.
std::vector<int16_t> Resample48To8(double freq, int blocks) {
  SigProcState48To8 state;
  SigProc_ResetResample48To8(&state);
  int32_t work[kSigProcResample48To8WorkLength];
  std::vector<int16_t> out(80 * blocks);
  std::vector<int16_t> in(480);
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 480; ++i)
      in[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * freq * (b * 480 + i) / 48000));
    SigProc_Resample48To8(in.data(), out.data() + 80 * b, &state, work);
  }
  return out;
}

TEST(SigProcTest, Resample48To8KeepsVoiceBandAndRejectsAliases) {
  for (double freq : {300.0, 1000.0, 3000.0}) {
    const std::vector<int16_t> out = Resample48To8(freq, 20);
    EXPECT_NEAR(ToneAmplitude(out, 400, freq, 8000), 16000, 16000 * 0.06) << freq;
  }
  // 5 kHz and 7 kHz would alias to 3 kHz and 1 kHz.
  for (double freq : {5000.0, 7000.0, 12000.0}) {
    const std::vector<int16_t> out = Resample48To8(freq, 20);
    double power = 0;
    // Aliases land on other frequencies than the input, so total power is measured rather than one
    // tone's amplitude.
    for (size_t i = 400; i < out.size(); ++i) power += static_cast<double>(out[i]) * out[i];
    EXPECT_LT(std::sqrt(power / (out.size() - 400)), 16000 * 0.03) << freq;
  }
}

TEST(SigProcTest, Resample48To8StagesHalveAndKeepDc) {
  int32_t state[8] = {0};
  std::vector<int16_t> in(200, 1000);
  std::vector<int32_t> mid(100);
  SigProc_DownBy2ShortToInt(in.data(), 200, mid.data(), state);
  // The intermediate signal carries samples scaled by 2^15, and the next stage removes that scale.
  // The last output is checked because the filter has settled by then.
  EXPECT_NEAR(mid[99] / 32768.0, 1000, 2);
  int32_t state2[8] = {0};
  std::vector<int16_t> out(50);
  SigProc_DownBy2IntToShort(mid.data(), 100, out.data(), state2);
  EXPECT_NEAR(out[49], 1000, 2);
}

// Random full-scale input through the routines with wide intermediates (the sanitizer build
// aborts on signed overflow).
TEST(SigProcTest, FullScaleRandomInputStaysDefined) {
  // The fixed seed makes each run use the same sequence.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  SigProcState48To8 state;
  SigProc_ResetResample48To8(&state);
  int32_t work[kSigProcResample48To8WorkLength];
  std::vector<int16_t> in(480), out(80);
  for (int block = 0; block < 20; ++block) {
    for (auto& v : in)
      v = static_cast<int16_t>(block % 2 ? sample(rng) : (sample(rng) > 0 ? 32767 : -32768));
    SigProc_Resample48To8(in.data(), out.data(), &state, work);
  }
  for (int trial = 0; trial < 200; ++trial) {
    // Autocorrelation of a random signal, order 10.
    std::vector<int16_t> x(160);
    // The shift cycles through 0 to 7, so both loud and quiet signals are tried.
    for (auto& v : x) v = static_cast<int16_t>(sample(rng) >> (trial % 8));
    int32_t r[11];
    // 150 samples over 11 lags use exactly the 160 available. The shift of 8 bounds the sum to 150
    // * 2^22, well within int32.
    SigProc_CrossCorrelation(r, x.data(), x.data(), 150, 11, 8, 1);
    if (r[0] <= 0) continue;
    int16_t a[11], k[10];
    const int16_t result = SigProc_LevinsonDurbin(r, a, k, 10);
    EXPECT_TRUE(result == 0 || result == 1);
    const int32_t num = static_cast<int32_t>(rng() >> 1);
    // The high part stays in 16384 to 32766, a normalised denominator. Results are discarded here,
    // since only defined arithmetic is being tested.
    SigProc_DivQ31HiLow(num, static_cast<int16_t>(16384 + (rng() % 16383)),
                        static_cast<int16_t>(rng() % 32768));
    SigProc_Sqrt(static_cast<int32_t>(rng()));
  }
}

}  // namespace
