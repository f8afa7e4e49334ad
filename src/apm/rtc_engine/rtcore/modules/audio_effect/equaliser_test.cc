/*
 * Checks the biquad section and the two equalisers through return codes, captured log text and the
 * level or delay of processed test signals. RunGraphicEq and the fixture's Run cut a long signal
 * into frames and join the output, so state carried between calls is tested as well. CaptureKitLog
 * has to come before the call whose text TakeKitLog is to return. Level comparisons leave out the
 * start of the signal, where the filters are still settling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_effect/biquad.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/effect_test_util.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/fft_eq.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/graphic_eq.h"

namespace {

using effect_test::MaxDelayedError;
using effect_test::Noise;
using effect_test::Rms;
using effect_test::Tone;

// One Biquad_Create call and its outcome: `ok` tells whether a section comes back, `printed` is
// the exact text logged on the way.
struct DesignCase {
  const char* name;
  int rate, type, f0;
  double width, gain;
  bool ok;
  const char* printed;
};

TEST(BiquadTest, DesignErrorsArePrintedAndRefused) {
  // 24001 Hz gives w0 = 2 pi x 24001 / 48000 = 3.141724, just above pi, while 24000 Hz gives pi
  // itself and passes. A gain of 0 dB makes A equal 1, which the peaking and low-shelf designs
  // refuse; the low pass accepts the same gain.
  const DesignCase cases[] = {
      {"above nyquist", 48000, kBiquadPeaking, 24001, 2, 3, false,
       "rtcm_biquad_getopts: w0 > M_PI:3.141724\nBiquad_Create: init fail:5\n"},
      {"at nyquist", 48000, kBiquadLowPass, 24000, 2, 0, true, ""},
      {"flat peaking", 48000, kBiquadPeaking, 1000, 2, 0, false,
       "error:A==1\nBiquad_Create: init fail:1\n"},
      {"flat low shelf", 48000, kBiquadLowShelf, 1000, 1, 0, false,
       "error:A==1\nBiquad_Create: init fail:1\n"},
      {"high shelf", 48000, kBiquadHighShelf, 4000, 1, 6, true, ""},
  };
  for (const DesignCase& c : cases) {
    effect_test::CaptureKitLog();
    Biquad* bq = Biquad_Create(c.rate, 1, c.type, c.f0, c.width, c.gain);
    EXPECT_EQ(effect_test::TakeKitLog(), c.printed) << c.name;
    EXPECT_EQ(bq != nullptr, c.ok) << c.name;
    // Refused cases arrive here with null, so Biquad_Free has to accept it.
    Biquad_Free(bq);
  }
  EXPECT_EQ(Biquad_Create(48000, 3, kBiquadLowPass, 1000, 1, 0), nullptr);
}

TEST(BiquadTest, FailedRedesignKeepsTheWorkingSection) {
  Biquad* bq = Biquad_Create(48000, 1, kBiquadPeaking, 1000, 2, 6);
  ASSERT_NE(bq, nullptr);
  // Copied by value, so the coefficients can still be compared after the redesigns below have been
  // tried on the same section.
  const Biquad before = *bq;
  effect_test::CaptureKitLog();
  EXPECT_EQ(Biquad_Set(bq, 48000, 1, kBiquadPeaking, 1000, 2, 0), kBiquadDesignFailed);
  // Only the design's own message is expected here; the "Biquad_Create: init fail" line belongs to
  // creation.
  EXPECT_EQ(effect_test::TakeKitLog(), "error:A==1\n");
  EXPECT_EQ(bq->b0, before.b0);
  EXPECT_EQ(bq->gain, 6);
  EXPECT_EQ(Biquad_Set(nullptr, 48000, 1, kBiquadPeaking, 1000, 2, 0), -1);
  // Widths and gains without a finite value, negative widths, and gains too large for
  // finite coefficients design nothing either.
  const double refused[][2] = {{NAN, 6}, {INFINITY, 6},  {-2, 6},
                               {2, NAN}, {2, -INFINITY}, {2, 1e30}};
  for (const auto& [width, gain] : refused) {
    EXPECT_EQ(Biquad_Set(bq, 48000, 1, kBiquadPeaking, 1000, width, gain), kBiquadDesignFailed);
    EXPECT_EQ(bq->b0, before.b0);
  }
  Biquad_Free(bq);
}

TEST(BiquadTest, LowPassKeepsLowTonesAndCutsHighOnesPerChannel) {
  Biquad* bq = Biquad_Create(48000, 2, kBiquadLowPass, 1000, 0.7071, 0);
  ASSERT_NE(bq, nullptr);
  const int n = 4800;
  const auto low = Tone(n, 100, 48000, 10000);
  const auto high = Tone(n, 10000, 48000, 10000);
  // Stereo is interleaved: the low tone goes to the even samples and the high one to the odd, so
  // state mixed up between channels would show in both levels.
  std::vector<int16_t> in(2 * n), out(2 * n);
  for (int i = 0; i < n; ++i) {
    in[2 * i] = low[i];
    in[2 * i + 1] = high[i];
  }
  int count = 0;
  // The length counts samples per channel: n is 4800 while each buffer holds 9600 values.
  Biquad_Process(bq, in.data(), n, out.data(), &count);
  EXPECT_EQ(count, n);
  std::vector<int16_t> left(n), right(n);
  for (int i = 0; i < n; ++i) {
    left[i] = out[2 * i];
    right[i] = out[2 * i + 1];
  }
  EXPECT_NEAR(Rms(left, 960, n) / Rms(low, 960, n), 1.0, 0.02);
  // 10 kHz lies a decade above the 1 kHz cutoff, where a two-pole low pass leaves about 1/100 of
  // the amplitude, within the limit of 0.02.
  EXPECT_LT(Rms(right, 960, n) / Rms(high, 960, n), 0.02);
  Biquad_Free(bq);
}

// Feeds `signal` through the graphic equaliser in 10 ms frames.
std::vector<int16_t> RunGraphicEq(GraphicEq* eq, const std::vector<int16_t>& signal, int frame) {
  std::vector<int16_t> out(signal.size());
  // Whole frames only; a shorter tail would stay zero in `out`.
  for (size_t at = 0; at + frame <= signal.size(); at += frame) {
    int count = 0;
    EXPECT_EQ(GraphicEq_Process(eq, signal.data() + at, frame, out.data() + at, &count), 0);
    EXPECT_EQ(count, frame);
  }
  return out;
}

TEST(GraphicEqTest, FlatBandsReturnTheInputOneFrameLate) {
  // 44100 Hz gets no bands, so that pass tests the windowing and overlap-add by themselves; 8000
  // Hz runs eight sections and 16000 Hz nine.
  for (int rate : {8000, 16000, 32000, 44100, 48000}) {
    auto eq = std::make_unique<GraphicEq>();
    ASSERT_EQ(GraphicEq_Create(eq.get(), rate), 0);
    const int frame = rate / 100;
    const auto in = Tone(50 * frame, 440, rate, 8000);
    const auto out = RunGraphicEq(eq.get(), in, frame);
    // Ten 0.01 dB peaking sections with truncation at each of them.
    EXPECT_LE(MaxDelayedError(in, out, frame, 3 * frame), 40) << rate;
    GraphicEq_Free(eq.get());
  }
}

TEST(GraphicEqTest, BoostedBandRaisesItsTone) {
  auto eq = std::make_unique<GraphicEq>();
  ASSERT_EQ(GraphicEq_Create(eq.get(), 48000), 0);
  ASSERT_EQ(GraphicEq_SetBand(eq.get(), 5, 6.0f, 2.0f), 0);  // 1 kHz
  const auto in = Tone(48000, 1000, 48000, 5000);
  const auto out = RunGraphicEq(eq.get(), in, 480);
  // 6 dB plus the equaliser's own 0.01 dB is a factor of 10^(6.01 / 20), about 1.998.
  EXPECT_NEAR(Rms(out, 9600, 48000) / Rms(in, 9600, 48000), 2.0, 0.05);
  GraphicEq_Free(eq.get());
}

TEST(GraphicEqTest, RefusesFramesOtherThanTenMilliseconds) {
  auto eq = std::make_unique<GraphicEq>();
  ASSERT_EQ(GraphicEq_Create(eq.get(), 48000), 0);
  // The 99s here and the -7 below are markers: a refused call must leave both the output and the
  // count untouched.
  std::vector<int16_t> in(2048), out(2048, 99);
  int count = -7;
  // 479 and 481 sit on either side of the one accepted length, 480.
  for (int n : {0, 479, 481, 1024, 2048}) {
    EXPECT_EQ(GraphicEq_Process(eq.get(), in.data(), n, out.data(), &count), -2) << n;
  }
  EXPECT_EQ(count, -7);
  EXPECT_EQ(out[0], 99);
  // 96000 / 100 = 960 exceeds the 480-sample limit, and this is found before the record is
  // written, so the bands created above are still there to free.
  EXPECT_EQ(GraphicEq_Create(eq.get(), 96000), -2);
  EXPECT_EQ(GraphicEq_SetBand(eq.get(), 10, 1, 1), -2);
  GraphicEq_Free(eq.get());
}

// Gives each test its own ten-band equaliser at 48000 Hz, with all multipliers at 1 until the test
// sets gains.
class FftEqTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(FftEq_Create(eq_.get(), 48000, kFftEqMaxBands), 0); }
  void TearDown() override { FftEq_Free(eq_.get()); }

  std::vector<int16_t> Run(const std::vector<int16_t>& in, int n) {
    std::vector<int16_t> out(in.size());
    for (size_t at = 0; at + n <= in.size(); at += n) {
      int count = 0;
      EXPECT_EQ(FftEq_Process(eq_.get(), in.data() + at, n, out.data() + at, &count), 0);
      EXPECT_EQ(count, n);
    }
    return out;
  }

  std::unique_ptr<FftEq> eq_ = std::make_unique<FftEq>();
};

TEST(FftEqFramesTest, UnityGainsDelayTheInputWithoutDropouts) {
  const float unity[kFftEqMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // 160, 441 and 480 do not divide the hop of 1024, so blocks and frames drift against each other;
  // 1024 lines up with it.
  for (int n : {160, 441, 480, 1024}) {
    auto eq = std::make_unique<FftEq>();
    ASSERT_EQ(FftEq_Create(eq.get(), 48000, kFftEqMaxBands), 0);
    FftEq_SetBandGains(eq.get(), unity);
    const auto in = Noise(100 * n, 12000);
    std::vector<int16_t> out(in.size());
    for (size_t at = 0; at + n <= in.size(); at += n) {
      int count = 0;
      ASSERT_EQ(FftEq_Process(eq.get(), in.data() + at, n, out.data() + at, &count), 0);
    }
    // The delay depends on the frame length (2464 samples for 480, 2048 for 1024), so it is
    // measured as the run of leading zeros.
    size_t delay = 0;
    while (delay < out.size() && out[delay] == 0) ++delay;
    EXPECT_GE(delay, static_cast<size_t>(kFftEqHop)) << n;
    // The same delay all the way: no frame of zeros once output has started.
    EXPECT_LE(MaxDelayedError(in, out, delay, 0), 2) << n;
    FftEq_Free(eq.get());
  }
}

TEST_F(FftEqTest, OversizeInputIsLoggedAndDropped) {
  // 5000 samples cannot fit the 4096-sample ring. The output starts out as 5s, so the zeros
  // checked at both ends must have been written by the call.
  std::vector<int16_t> in(5000, 1000), out(5000, 5);
  int count = 0;
  effect_test::CaptureKitLog();
  EXPECT_EQ(FftEq_Process(eq_.get(), in.data(), 5000, out.data(), &count), 0);
  const std::string log = effect_test::TakeKitLog();
  EXPECT_NE(log.find("[PelmorAem]: (eq: "), std::string::npos);
  EXPECT_NE(log.find(") [effect] push in buf is full !!,inlen 5000\n"), std::string::npos);
  EXPECT_EQ(count, 5000);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[4999], 0);
}

TEST_F(FftEqTest, GainsWithoutAFiniteValueAreRefused) {
  const std::vector<float> before(eq_->multipliers, eq_->multipliers + kFftEqSize);
  float gains[kFftEqMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    // Only the last gain is bad: the nine good ones before it must not have reached the
    // multipliers when the call is refused.
    gains[9] = bad;
    EXPECT_EQ(FftEq_SetBandGains(eq_.get(), gains), -2);
  }
  EXPECT_EQ(std::vector<float>(eq_->multipliers, eq_->multipliers + kFftEqSize), before);
}

TEST_F(FftEqTest, GainsAboveOneSaturateInsteadOfWrapping) {
  const float loud[kFftEqMaxBands] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  FftEq_SetBandGains(eq_.get(), loud);
  const auto in = Tone(24000, 440, 48000, 20000);
  const auto out = Run(in, 480);
  // Three calls give 1440 zeros before output starts, and the first block out is the silent hop
  // that preceded the signal: 1440 + 1024 = 2464.
  const size_t delay = 2464;  // at 480 a frame
  int clipped = 0;
  for (size_t t = 4000; t < out.size(); ++t) {
    const int want = 4 * in[t - delay];
    // Starting above 32767 leaves room for small processing errors, so that samples near the limit
    // are not required to clip.
    if (std::abs(want) > 33000) {
      ASSERT_GE(std::abs(out[t]), 32767) << t;
      // A wrapped sample would come out with the opposite sign.
      ASSERT_EQ(out[t] > 0, want > 0) << t;
      ++clipped;
    }
  }
  // Makes sure the assertions in the loop ran on a good number of samples, not on none.
  EXPECT_GT(clipped, 1000);
}

}  // namespace
