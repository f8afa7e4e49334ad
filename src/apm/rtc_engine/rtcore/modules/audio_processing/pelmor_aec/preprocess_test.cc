/*
 * Checks the suppressor alone and chained behind a real echo canceller, using repeatable noise
 * instead of recordings. The chained tests run the canceller first and hand its output to the
 * suppressor in place, frame by frame. They then compare energies over a late stretch, once
 * adaptation has settled. Output is compared one frame later than input because of the overlap-add
 * delay.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/preprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"

namespace pelmor_apm {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 128;

// One deleter with an overload per state type, so both smart pointers release through the matching
// destroy function.
struct Deleter {
  void operator()(PreprocessState* st) const { speex_preprocess_destroy(st); }
  void operator()(EchoState* st) const { speex_echo_destroy(st); }
};
using PreprocessPtr = std::unique_ptr<PreprocessState, Deleter>;
using EchoPtr = std::unique_ptr<EchoState, Deleter>;

// Sets the mode on both sides, since the suppressor and the canceller each keep their own copy.
// The suppressor holds a bare pointer to the canceller, so tests declare the canceller first and
// it is destroyed last.
PreprocessPtr MakeLinked(EchoState* echo, int mode) {
  PreprocessPtr pre(speex_preprocess_create(kFrame, kRate));
  speex_preprocess_ctl(pre.get(), kPreprocessSetEchoState, echo);
  speex_preprocess_ctl(pre.get(), kPreprocessSetResidualMode, &mode);
  speex_echo_ctl(echo, kEchoSetResidualMode, &mode);
  return pre;
}

// A fixed seed repeats the same samples from run to run. Clamping comes before the cast because
// converting an out-of-range float to int16_t is undefined.
std::vector<int16_t> Noise(int n, float rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.f, rms);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(std::max(-32000.f, std::min(32000.f, normal(rng))));
  return x;
}

// Sums in double, as squares of 16-bit samples over thousands of values would lose precision in
// float.
double Energy(const int16_t* x, int n) {
  double e = 0.0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// All powers are zero here, so the ratios and gains are zero and no NaN may appear. The result is
// still 1 because activity detection is off by default.
TEST(PreprocessTest, SilenceGivesSpeechAndAZeroFrame) {
  PreprocessPtr pre(speex_preprocess_create(kFrame, kRate));
  std::vector<int16_t> x(kFrame, 0);
  EXPECT_EQ(speex_preprocess_process(pre.get(), x.data()), 1);
  for (int16_t v : x) EXPECT_EQ(v, 0);
}

TEST(PreprocessTest, RequestsClampTheirValues) {
  PreprocessPtr pre(speex_preprocess_create(kFrame, kRate));
  // One value below the range, one above it and one inside, which must come back unchanged.
  struct FloatCase {
    float in, stored;
  } float_cases[] = {{0.5f, 1.f}, {40000.f, 32768.f}, {12000.f, 12000.f}};
  for (const auto& c : float_cases) {
    float v = c.in, got = 0.f;
    EXPECT_EQ(speex_preprocess_ctl(pre.get(), kPreprocessSetAgcLevel, &v), 0);
    speex_preprocess_ctl(pre.get(), kPreprocessGetAgcLevel, &got);
    EXPECT_FLOAT_EQ(got, c.stored) << c.in;
  }
  struct IntCase {
    int request, in, written_back;
    float stored;
  } int_cases[] = {{kPreprocessSetProbStart, 150, 100, 1.f},
                   {kPreprocessSetProbStart, -5, 0, 0.f},
                   {kPreprocessSetProbContinue, 30, 30, 0.3f}};
  for (const auto& c : int_cases) {
    int v = c.in;
    EXPECT_EQ(speex_preprocess_ctl(pre.get(), c.request, &v), 0);
    // The limited percentage must also appear in the caller's variable, so 150 turns into 100.
    EXPECT_EQ(v, c.written_back);
    const float stored =
        c.request == kPreprocessSetProbStart ? pre->speech_prob_start : pre->speech_prob_continue;
    EXPECT_FLOAT_EQ(stored, c.stored);
  }
  int target = 0;
  // The integer request shares agc_level with the float one, and its lower limit turns 0 into 1.
  EXPECT_EQ(speex_preprocess_ctl(pre.get(), kPreprocessSetAgcTarget, &target), 0);
  EXPECT_FLOAT_EQ(pre->agc_level, 1.f);
  int suppress = 25;
  speex_preprocess_ctl(pre.get(), kPreprocessSetEchoSuppress, &suppress);
  speex_preprocess_ctl(pre.get(), kPreprocessGetEchoSuppress, &suppress);
  EXPECT_EQ(suppress, -25);
  // Request 32 lies in a gap of the enum and must reach the default branch.
  EXPECT_EQ(speex_preprocess_ctl(pre.get(), 32, &suppress), -1);
  EXPECT_EQ(speex_preprocess_create(100, kRate), nullptr);
}

// Without an estimator the residual stays zero: gains approach 1 and the output is the input
// one frame later.
TEST(PreprocessTest, ModeWithoutEstimatorPassesTheFrameThroughOneFrameLate) {
  // Mode 1 selects neither estimator, so the residual keeps the zeros it was created with.
  EchoPtr echo(speex_echo_create(kFrame, 8 * kFrame, 1, 1));
  PreprocessPtr pre = MakeLinked(echo.get(), 1);
  const std::vector<int16_t> in = Noise(kFrame * 60, 2000.f, 1);
  std::vector<int16_t> out = in;
  for (int k = 0; k < 60; ++k) speex_preprocess_process(pre.get(), out.data() + k * kFrame);
  // Index kFrame is still valid, because the array has band slots after its bins.
  for (int i = 0; i <= kFrame; ++i) EXPECT_FLOAT_EQ(pre->residual_echo[i], 0.f);
  float* gains = nullptr;
  speex_preprocess_ctl(pre.get(), kPreprocessGetGains, &gains);
  // With both ratios at the cap of 100, the band gain is about 0.991 and its square about 0.983,
  // just above this bound.
  for (int i = 0; i < kFrame; ++i) EXPECT_GT(gains[i], 0.97f) << i;
  // Band gains stay a little below 1 (the ratios are capped at 100).
  for (int i = 30 * kFrame; i < 60 * kFrame; ++i) {
    // The 3 percent covers gains slightly below 1, and the fixed 20 covers small samples, where a
    // relative limit would be too tight.
    ASSERT_NEAR(out[i], in[i - kFrame], 0.03f * std::abs(in[i - kFrame]) + 20.f) << i;
  }
}

// The canceller followed by the suppressor on an echo-only microphone: each mode takes away
// clearly more echo than the canceller alone.
TEST(PreprocessTest, ResidualSuppressionAddsToTheCanceller) {
  // Four seconds of audio, which makes 500 frames.
  constexpr int kFrames = 16000 * 4 / kFrame;
  const std::vector<int16_t> far = Noise(kFrame * kFrames, 3277.f, 2);
  std::vector<int16_t> mic(far.size(), 0);
  // Two echo paths, at 320 and 400 samples, both within the canceller's 1280-sample filter.
  // Starting at 400 keeps both indexes from going negative.
  for (size_t i = 400; i < far.size(); ++i) {
    mic[i] = static_cast<int16_t>(0.4f * far[i - 320] + 0.2f * far[i - 400]);
  }
  for (int mode : {0, 3, 6}) {
    EchoPtr echo(speex_echo_create(kFrame, 10 * kFrame, 1, 1));
    PreprocessPtr pre = MakeLinked(echo.get(), mode);
    std::vector<int16_t> aec(far.size()), final_out(far.size());
    // Both start outside the expected range of -40 to -30, so values read in the loop have to
    // replace them.
    float floor_min = 0.f, floor_max = -100.f;
    for (int k = 0; k < kFrames; ++k) {
      const int pos = k * kFrame;
      speex_echo_process(echo.get(), mic.data() + pos, far.data() + pos, aec.data() + pos, nullptr);
      // The suppressor works in place, so it gets a copy and the canceller's own output stays
      // available for comparison.
      std::copy(aec.begin() + pos, aec.begin() + pos + kFrame, final_out.begin() + pos);
      speex_preprocess_process(pre.get(), final_out.data() + pos);
      floor_min = std::min(floor_min, echo->sr.floor_db);
      floor_max = std::max(floor_max, echo->sr.floor_db);
    }
    // Measures the last 100 frames but uses 99 of them, which leaves room for the one-frame shift
    // of the final output.
    const int from = kFrame * (kFrames - 100);
    const int n = kFrame * 99;
    // Adding 1 avoids a division by zero if the output is completely silent.
    const double aec_erle =
        10 * std::log10(Energy(mic.data() + from, n) / (Energy(aec.data() + from, n) + 1));
    const double total_erle = 10 * std::log10(Energy(mic.data() + from, n) /
                                              (Energy(final_out.data() + from + kFrame, n) + 1));
    // Another 6 dB means that at most about a quarter of the canceller's remaining energy is left.
    EXPECT_GT(total_erle, aec_erle + 6.0) << "mode " << mode;
    // The floor is checked for modes 0 and 3, which use the spectral estimator; mode 6 takes the
    // correlation branch.
    if (mode != 6) {
      EXPECT_GE(floor_min, -40.f);
      EXPECT_LE(floor_max, -30.f);
    }
  }
}

// With a silent far end the chain keeps the near end, and silence gives no residual.
TEST(PreprocessTest, NearEndAloneIsKept) {
  constexpr int kFrames = 200;
  for (int mode : {0, 3, 6}) {
    EchoPtr echo(speex_echo_create(kFrame, 10 * kFrame, 1, 1));
    PreprocessPtr pre = MakeLinked(echo.get(), mode);
    const std::vector<int16_t> near = Noise(kFrame * kFrames, 2000.f, 3);
    const std::vector<int16_t> silent(kFrame, 0);
    std::vector<int16_t> out(near.size());
    for (int k = 0; k < kFrames; ++k) {
      const int pos = k * kFrame;
      // With a silent far end there is no echo to model, so whatever is removed from the
      // microphone signal is lost near-end sound.
      speex_echo_process(echo.get(), near.data() + pos, silent.data(), out.data() + pos, nullptr);
      speex_preprocess_process(pre.get(), out.data() + pos);
    }
    const int from = kFrame * 100;
    const int n = kFrame * 99;
    const double loss = 10 * std::log10(Energy(near.data() + from, n) /
                                        (Energy(out.data() + from + kFrame, n) + 1));
    // The absolute value limits both loss and amplification: the energy ratio must stay between
    // about 0.79 and 1.26.
    EXPECT_LT(std::fabs(loss), 1.0) << "mode " << mode;
  }
  EchoPtr echo(speex_echo_create(kFrame, 10 * kFrame, 1, 1));
  PreprocessPtr pre = MakeLinked(echo.get(), 0);
  std::vector<int16_t> zero(kFrame, 0), out(kFrame);
  for (int k = 0; k < 20; ++k) {
    speex_echo_process(echo.get(), zero.data(), zero.data(), out.data(), nullptr);
    speex_preprocess_process(pre.get(), out.data());
  }
  // Silence on both inputs must give an exactly zero residual, in the bins and in the first band
  // slot.
  for (int i = 0; i <= kFrame; ++i) EXPECT_FLOAT_EQ(pre->residual_echo[i], 0.f) << i;
}

}  // namespace
}  // namespace pelmor_apm
