/*
 * Sends signals with known answers through the two-band split and merge, the division helpers and
 * the three-band bank. Gain checks compare levels instead of samples, because the filters shift
 * phase. Filter states start at zero and run on from frame to frame, so each signal gets fresh
 * state objects, and input and output are compared only from some frames in, once the start-up has
 * died away. The death tests at the end pin the texts of the bank's fatal checks.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/splitting_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/three_band_filter_bank.h"

namespace pelmor_apm {
namespace {

constexpr size_t kFrame = 320;  // 10 ms at 32000 Hz
constexpr size_t kBand = kFrame / 2;

// Holds the filter memory of one stream. Analysis and synthesis each need their own pair of
// states, and these carry over from frame to frame, so a second signal run through the same object
// would begin with the tail of the first.
struct Qmf {
  int32_t a1[6] = {0}, a2[6] = {0}, s1[6] = {0}, s2[6] = {0};
  void Run(const std::vector<int16_t>& in, std::vector<int16_t>* low, std::vector<int16_t>* high,
           std::vector<int16_t>* out) {
    low->resize(in.size() / 2);
    high->resize(in.size() / 2);
    out->resize(in.size());
    // Takes whole frames only; a remainder shorter than kFrame is not processed. Band offsets are
    // f / 2 because each band has half the samples: the frame at 640 fills the band samples from
    // 320 to 479.
    for (size_t f = 0; f + kFrame <= in.size(); f += kFrame) {
      qmf_analysis(&in[f], kFrame, &(*low)[f / 2], &(*high)[f / 2], a1, a2);
      qmf_synthesis(&(*low)[f / 2], &(*high)[f / 2], kBand, &(*out)[f], s1, s2);
    }
  }
};

// Root mean square of x[from] to the end. The sum is kept in double, since squares of 16-bit
// samples soon exceed 32 bits. `from` must lie below x.size(), otherwise the division is 0 / 0.
double Rms(const std::vector<int16_t>& x, size_t from) {
  double sum = 0;
  for (size_t i = from; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / (x.size() - from));
}

// The amplitude must stay within 32767 so that the rounded value fits the 16-bit cast.
std::vector<int16_t> Sine(double freq, double rate, double amplitude, size_t n) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  return x;
}

TEST(QmfTest, SplitThenMergeKeepsSineAmplitude) {
  for (double freq : {100.0, 1000.0, 3000.0, 6000.0, 9000.0, 12000.0, 15000.0}) {
    const std::vector<int16_t> in = Sine(freq, 32000, 20000, 32 * kFrame);
    std::vector<int16_t> low, high, out;
    Qmf qmf;
    qmf.Run(in, &low, &high, &out);
    // 20 * log10 of an RMS ratio gives decibels. The limit of 0.05 dB allows an amplitude error of
    // about 0.6 percent. Both sides skip the same 8 frames, so they cover the same stretch of the
    // signal.
    const double gain_db = 20 * std::log10(Rms(out, 8 * kFrame) / Rms(in, 8 * kFrame));
    EXPECT_NEAR(gain_db, 0.0, 0.05) << freq;
  }
}

TEST(QmfTest, SplitThenMergeIsAllPassNotDelay) {
  // The chain keeps magnitudes but its phase is not linear: the output is no delayed copy.
  const std::vector<int16_t> in = Sine(9000, 32000, 20000, 16 * kFrame);
  std::vector<int16_t> low, high, out;
  Qmf qmf;
  qmf.Run(in, &low, &high, &out);
  double best = 1e30;
  // At 9000 Hz, 32 samples hold exactly 9 periods, so delays 0 to 63 try every whole-sample phase
  // twice. The sum starts at sample 2560, which keeps i - delay from going below zero.
  for (size_t delay = 0; delay < 64; ++delay) {
    double err = 0;
    for (size_t i = 8 * kFrame; i < in.size(); ++i) {
      const double e = out[i] - in[i - delay];
      err += e * e;
    }
    best = std::min(best, err);
  }
  // The error was summed over the last 8 of 16 frames, hence the divisor. Even the best delay must
  // leave an RMS error above 100, on a sine of amplitude 20000.
  EXPECT_GT(std::sqrt(best / (8 * kFrame)), 100.0);
}

TEST(QmfTest, KeepsWhiteNoisePowerAndBandHalves) {
  std::mt19937 rng(7);
  std::normal_distribution<double> dist(0, 6000);
  std::vector<int16_t> in(64 * kFrame);
  // Clamps before the cast, because converting a double outside the 16-bit range is undefined.
  for (auto& v : in) v = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, dist(rng))));
  std::vector<int16_t> low, high, out;
  Qmf qmf;
  qmf.Run(in, &low, &high, &out);
  const double gain_db = 20 * std::log10(Rms(out, 4 * kFrame) / Rms(in, 4 * kFrame));
  EXPECT_NEAR(gain_db, 0.0, 0.05);
  // Each band carries about half the power.
  const double in_power = Rms(in, 0) * Rms(in, 0);
  // Rms is a mean per sample, so the halved sample count of a band does not enter: 0.5 means that
  // the mean square of the band is half that of the input.
  EXPECT_NEAR(Rms(low, 0) * Rms(low, 0) / in_power, 0.5, 0.05);
  EXPECT_NEAR(Rms(high, 0) * Rms(high, 0) / in_power, 0.5, 0.05);
}

TEST(QmfTest, EachBandHoldsItsHalfOfTheSpectrum) {
  struct Case {
    double freq;
    bool in_low;
  };
  // The bands meet at 8000 Hz, a quarter of the sample rate. The test tones keep 3000 Hz or more
  // away from that edge, where both bands would respond.
  for (const Case& c :
       {Case{1000, true}, Case{5000, true}, Case{11000, false}, Case{15000, false}}) {
    const std::vector<int16_t> in = Sine(c.freq, 32000, 16000, 16 * kFrame);
    std::vector<int16_t> low, high, out;
    Qmf qmf;
    qmf.Run(in, &low, &high, &out);
    const double wanted = Rms(c.in_low ? low : high, 4 * kBand);
    const double other = Rms(c.in_low ? high : low, 4 * kBand);
    // 30 dB is an amplitude ratio of about 32.
    EXPECT_GT(20 * std::log10(wanted / other), 30.0) << c.freq;
  }
}

TEST(QmfTest, StaysInSixteenBitRange) {
  // A full-scale square wave overshoots after the phase change of the chain: where the
  // half-scale output (doubled) leaves the 16-bit range, the full-scale output must stick to
  // the rail with the same sign instead of wrapping.
  std::vector<int16_t> full(8 * kFrame), half(8 * kFrame);
  for (size_t i = 0; i < full.size(); ++i) {
    // Five samples low, then five high: a period of 10 samples, or 3200 Hz at 32000 Hz.
    full[i] = (i / 5) % 2 ? 32767 : -32768;
    half[i] = static_cast<int16_t>(full[i] / 2);
  }
  std::vector<int16_t> low, high, out_full, out_half;
  Qmf q_full, q_half;
  q_full.Run(full, &low, &high, &out_full);
  q_half.Run(half, &low, &high, &out_half);
  int overshoots = 0;
  for (size_t i = kFrame; i < full.size(); ++i) {
    // Doubling happens in int, so it cannot wrap. The threshold of 36000 lies well beyond 32767,
    // so that rounding in the half-scale run does not count as an overshoot.
    if (2 * out_half[i] > 36000) {
      ++overshoots;
      EXPECT_GT(out_full[i], 30000) << i;
    } else if (2 * out_half[i] < -36000) {
      ++overshoots;
      EXPECT_LT(out_full[i], -30000) << i;
    }
  }
  // Without any overshoot the loop above would have checked nothing.
  EXPECT_GT(overshoots, 0);

  std::vector<int16_t> out;
  // A constant input belongs wholly to the low band: that band must reach the rail exactly, while
  // the high band settles to nearly nothing.
  std::vector<int16_t> dc(4 * kFrame, 32767);
  Qmf q2;
  q2.Run(dc, &low, &high, &out);
  EXPECT_EQ(low.back(), 32767);
  EXPECT_LE(std::abs(high.back()), 2);
  EXPECT_GE(out.back(), 32700);
}

TEST(QmfTest, RandomFullScaleInputStaysDefined) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> in(16 * kFrame);
  for (auto& v : in) v = static_cast<int16_t>(sample(rng));
  std::vector<int16_t> low, high, out;
  Qmf qmf;
  qmf.Run(in, &low, &high, &out);
  // Uniform full-scale noise keeps its power through split and merge within what saturation
  // of the overshooting peaks takes away.
  EXPECT_NEAR(20 * std::log10(Rms(out, 4 * kFrame) / Rms(in, 4 * kFrame)), 0.0, 1.5);
}

TEST(QmfTest, DivisionHelpers) {
  EXPECT_EQ(div_w32_w16(100, 7), 14);
  EXPECT_EQ(div_w32_w16(-100, 7), -14);
  EXPECT_EQ(div_w32_w16(100, 0x10000), 0x7FFFFFFF);  // low 16 bits are 0
  EXPECT_EQ(div_w32_w16(100, 0x1FFFF), -100);        // low 16 bits are -1
  // The true quotient is 2^31, one more than int32_t can hold, and a plain division would be
  // undefined. The expected answer is the largest value.
  EXPECT_EQ(div_w32_w16(INT32_MIN, -1), 0x7FFFFFFF);
  EXPECT_EQ(div_w32_w16_res16(100, 0), 0x7FFF);
  EXPECT_EQ(div_w32_w16_res16(1 << 20, 2), 0);  // 2^19 cut to 16 bits
  EXPECT_EQ(div_w32_w16_res16(-300, 3), -100);
}

TEST(ThreeBandBankTest, SplitsAndMergesFrames) {
  std::vector<float> bands[3] = {std::vector<float>(160), std::vector<float>(160),
                                 std::vector<float>(160)};
  // `out` and `in` point at the same storage, so what Analysis writes is merged by Synthesis
  // without a copy.
  float* out[3] = {bands[0].data(), bands[1].data(), bands[2].data()};
  const float* in[3] = {bands[0].data(), bands[1].data(), bands[2].data()};
  struct Case {
    double freq;
    int band;
  };
  // Each band is 8000 Hz wide: 0 to 8000, 8000 to 16000 and 16000 to 24000 Hz.
  for (const Case& c : {Case{1000, 0}, Case{4000, 0}, Case{11000, 1}, Case{13000, 1},
                        Case{19000, 2}, Case{22000, 2}}) {
    ThreeBandBank a(480), s(480);
    std::vector<float> frame(480), merged(480);
    double band_power[3] = {0, 0, 0};
    double in_power = 0, out_power = 0;
    for (int f = 0; f < 20; ++f) {
      // f * 480 + i keeps the sine continuous over the frame borders; restarting it in each frame
      // would spread energy into other bands.
      for (size_t i = 0; i < 480; ++i)
        frame[i] = static_cast<float>(10000 * std::sin(2 * M_PI * c.freq * (f * 480 + i) / 48000));
      a.Analysis(frame.data(), 480, out);
      s.Synthesis(in, 160, merged.data());
      if (f < 4) continue;
      for (int b = 0; b < 3; ++b)
        for (float v : bands[b]) band_power[b] += v * v;
      for (size_t i = 0; i < 480; ++i) {
        in_power += frame[i] * frame[i];
        out_power += merged[i] * merged[i];
      }
    }
    for (int b = 0; b < 3; ++b)
      if (b != c.band) {
        // A power factor of 100 is 20 dB.
        EXPECT_GT(band_power[c.band], 100 * band_power[b]) << c.freq << " " << b;
      }
    EXPECT_NEAR(10 * std::log10(out_power / in_power), 0.0, 0.5) << c.freq;
  }
}

TEST(ThreeBandBankDeathTest, RefusesLengthNotDivisibleByThree) {
  EXPECT_DEATH(ThreeBandBank(481), "481 is not evenly divisible by 3");
  ThreeBandBank bank(480);
  std::vector<float> in(300), b0(100), b1(100), b2(100);
  float* out[3] = {b0.data(), b1.data(), b2.data()};
  // 300 divides by 3, so the length passes the division check and fails on the size instead: 100
  // against the 160 of a bank built for 480.
  EXPECT_DEATH(bank.Analysis(in.data(), 300, out),
               "in_buffer_.size\\(\\) == pelmor_apm::CheckedDivExact\\(length, kNumBands\\)");
  const float* bands[3] = {b0.data(), b1.data(), b2.data()};
  EXPECT_DEATH(bank.Synthesis(bands, 100, in.data()), "in_buffer_.size\\(\\) == split_length");
}

}  // namespace
}  // namespace pelmor_apm
