/*
 * Runs the tremolo, phaser and feedback delay on constant, noise and impulse inputs and checks
 * exact or near sample values. Each test configures its own effect and then feeds it several
 * frames, so oscillator and delay state must survive from call to call. Refused configurations are
 * followed by checks on the fields, or by further processing, to show what state they leave
 * behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_effect/effect_test_util.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/feedback_delay.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/phaser.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/tremolo.h"

namespace {

TEST(TremoloTest, EnvelopeSwingsBetweenPointTwoAndOnePointTwoAcrossCalls) {
  Tremolo t;
  Tremolo_Init(&t);
  ASSERT_EQ(Tremolo_Config(&t, 48000, 40, 0.5f), 0);
  std::vector<int16_t> in(480, 10000), out(480);
  std::vector<int16_t> all;
  for (int call = 0; call < 10; ++call) {
    int count = 0;
    ASSERT_EQ(Tremolo_Process(&t, in.data(), 480, out.data(), &count), 0);
    EXPECT_EQ(count, 480);
    all.insert(all.end(), out.begin(), out.end());
  }
  // The sine starts at 0, so the envelope starts at its middle, 0.7, and 10000 becomes 7000.
  EXPECT_EQ(all[0], 7000);
  // 40 Hz at 48000 Hz is a period of 1200 samples: the peak falls at 300, the trough at 900 and
  // the next peak at 1500, in the fourth call.
  EXPECT_NEAR(all[300], 12000, 2);   // the sine's peak
  EXPECT_NEAR(all[900], 2000, 2);    // its trough
  EXPECT_NEAR(all[1500], 12000, 2);  // and the counter ran on across calls
  for (int16_t s : all) {
    ASSERT_GE(s, 1999);
    ASSERT_LE(s, 12000);
  }
  // Ten calls of 480 samples; the counter is not reset between them.
  EXPECT_EQ(t.counter, 4800u);
  // Frequencies and depths without a finite value are refused and change nothing.
  for (const auto& [frequency, depth] : {std::pair{NAN, 0.5f}, std::pair{INFINITY, 0.5f},
                                         std::pair{40.f, NAN}, std::pair{40.f, -INFINITY}}) {
    EXPECT_EQ(Tremolo_Config(&t, 48000, frequency, depth), -2);
  }
  // Step is frequency over rate, still the value from the accepted configuration at the top.
  EXPECT_FLOAT_EQ(t.step, 40.f / 48000);
  EXPECT_FLOAT_EQ(t.depth, 0.5f);
}

TEST(PhaserTest, DepthAboveBaseIsLoggedAndRefused) {
  auto p = std::make_unique<Phaser>();
  ASSERT_EQ(Phaser_Init(p.get()), 0);
  effect_test::CaptureKitLog();
  // A base of 0.013 s is 624 samples at 48000 Hz and a depth of 0.02 s is 960, so the depth
  // exceeds the base.
  EXPECT_EQ(Phaser_Config(p.get(), 48000, 0.013f, 0.02f, 2, 0.8f), -1);
  const std::string log = effect_test::TakeKitLog();
  EXPECT_NE(log.find("[PelmorAem]: (phaser: "), std::string::npos);
  EXPECT_NE(log.find(") delay greater than basic delay !!!"), std::string::npos);
  // A history beyond the line is refused before anything changes.
  EXPECT_EQ(Phaser_Config(p.get(), 48000, 0.9f, 0.0f, 2, 0.8f), -2);
  // So are durations, a modulation or a feedback without a finite value.
  const float nan = std::nanf(""), inf = INFINITY;
  const float refused[][4] = {{nan, 0, 2, 0.8f},   {0.013f, nan, 2, 0.8f}, {0.013f, 1e30f, 2, 0.8f},
                              {inf, 0, 2, 0.8f},   {0.013f, 0, nan, 0.8f}, {0.013f, 0, inf, 0.8f},
                              {0.013f, 0, 2, nan}, {0.013f, 0, 2, -inf}};
  const int history = p->history_length;
  for (const auto& r : refused) {
    EXPECT_EQ(Phaser_Config(p.get(), 48000, r[0], r[1], r[2], r[3]), -2);
  }
  // Base, step and feedback match the arguments of the call that returned -1, so the -2 calls in
  // between must not have touched them.
  EXPECT_EQ(p->base, 624);
  EXPECT_EQ(p->history_length, history);
  EXPECT_FLOAT_EQ(p->step, 2.0f / 48000);
  EXPECT_FLOAT_EQ(p->feedback, 0.8f);
  // The depth the refused configuration kept swings the delay no further than the history.
  ASSERT_EQ(Phaser_Config(p.get(), 48000, 0.001f, 0.005f, 100, 0.8f), -1);
  const auto in = effect_test::Noise(1000 * 20, 8000);
  std::vector<int16_t> out(1000);
  for (int call = 0; call < 20; ++call) {
    int count = 0;
    ASSERT_EQ(Phaser_Process(p.get(), in.data() + 1000 * call, 1000, out.data(), &count), 0);
  }
  Phaser_Free(p.get());
}

TEST(PhaserTest, ImpulseBecomesATrainSpacedBasePlusTwo) {
  auto p = std::make_unique<Phaser>();
  ASSERT_EQ(Phaser_Init(p.get()), 0);
  ASSERT_EQ(Phaser_Config(p.get(), 48000, 0.013f, 0, 2, 0.8f), 0);
  ASSERT_EQ(p->base, 624);
  const int n = 480, calls = 40;
  std::vector<int16_t> in(n * calls, 0), out(n * calls);
  in[0] = 30000;
  for (int c = 0; c < calls; ++c) {
    int count = 0;
    ASSERT_EQ(Phaser_Process(p.get(), in.data() + c * n, n, out.data() + c * n, &count), 0);
  }
  // The pre-equaliser smears the impulse; its echoes recur every 626 samples, each 0.8 of the
  // one before.
  int peak = 0;
  // The smeared impulse has no position known in advance, so its strongest sample serves as the
  // reference for the echoes.
  for (int i = 0; i < n * calls; ++i) {
    if (std::abs(out[i]) > std::abs(out[peak])) peak = i;
  }
  // Also keeps the divisor of the ratios below away from zero and large enough for a tolerance of
  // 0.02.
  ASSERT_GT(std::abs(out[peak]), 100);
  ASSERT_LT(peak + 2 * 626, n * calls);
  EXPECT_NEAR(out[peak + 626] / static_cast<double>(out[peak]), 0.8, 0.02);
  // Two passes through the feedback: 0.8 x 0.8 = 0.64.
  EXPECT_NEAR(out[peak + 2 * 626] / static_cast<double>(out[peak]), 0.64, 0.02);
  int16_t big[1026] = {};
  int count = 0;
  EXPECT_EQ(Phaser_Process(p.get(), big, 1026, big, &count), -2);
  Phaser_Free(p.get());
}

TEST(FeedbackDelayTest, RepeatsEveryDelayAtHalfTheLevel) {
  auto d = std::make_unique<FeedbackDelay>();
  FeedbackDelay_Init(d.get());
  ASSERT_EQ(FeedbackDelay_Config(d.get(), 48000, 0.2f, 0.5f), 0);
  ASSERT_EQ(d->delay, 9600);
  const int n = 480, calls = 70;
  std::vector<int16_t> in(n * calls, 0), out(n * calls);
  in[10] = 20000;
  for (int c = 0; c < calls; ++c) {
    int count = 0;
    ASSERT_EQ(FeedbackDelay_Process(d.get(), in.data() + c * n, n, out.data() + c * n, &count), 0);
  }
  // The direct sample is scaled by 1 - feedback, 0.5 x 20000 = 10000, and each repeat halves it
  // again.
  EXPECT_EQ(out[10], 10000);
  EXPECT_EQ(out[10 + 9600], 5000);
  EXPECT_EQ(out[10 + 2 * 9600], 2500);
  EXPECT_EQ(out[10 + 3 * 9600], 1250);
  int nonzero = 0;
  for (int16_t s : out) nonzero += s != 0;
  // The impulse and three repeats; a fourth would fall at sample 38410, past the 33600 processed.
  // Any other nonzero sample would be a stray echo.
  EXPECT_EQ(nonzero, 4);
}

TEST(FeedbackDelayTest, ChangingFrameLengthsKeepTheDelay) {
  auto d = std::make_unique<FeedbackDelay>();
  FeedbackDelay_Init(d.get());
  ASSERT_EQ(FeedbackDelay_Config(d.get(), 1000, 0.1f, 0.5f), 0);  // 100 samples
  std::vector<int16_t> in(1000, 0), out(1000);
  in[0] = 1000;
  size_t at = 0;
  // The lengths add up to 1000 and put sample 100 alone in the one-sample call, so its echo
  // depends on history moved across several short frames.
  for (int n : {30, 70, 1, 99, 200, 600}) {
    int count = 0;
    ASSERT_EQ(FeedbackDelay_Process(d.get(), in.data() + at, n, out.data() + at, &count), 0);
    at += n;
  }
  EXPECT_EQ(out[100], 250);
  EXPECT_EQ(out[200], 125);
  // Half of 125 is 62.5, stored as 62. Samples 200 and 300 fall in the same 200-sample call, so
  // this echo is fed by output written earlier in that call.
  EXPECT_EQ(out[300], 62);
}

TEST(FeedbackDelayTest, OutOfRangeFramesAndDelaysAreRefused) {
  auto d = std::make_unique<FeedbackDelay>();
  FeedbackDelay_Init(d.get());
  EXPECT_EQ(FeedbackDelay_Config(d.get(), 48000, 2.0f, 0.5f), -2);  // 96000 samples
  EXPECT_EQ(FeedbackDelay_Config(d.get(), 48000, 0.2f, NAN), -2);
  EXPECT_EQ(FeedbackDelay_Config(d.get(), 48000, 0.2f, INFINITY), -2);
  // The defaults from FeedbackDelay_Init must outlive all three refusals.
  EXPECT_EQ(d->delay, 13231);
  EXPECT_FLOAT_EQ(d->feedback, 0.5f);
  std::vector<int16_t> buf(1025);
  int count = 0;
  // One sample more than the 1024 allowed in a call.
  EXPECT_EQ(FeedbackDelay_Process(d.get(), buf.data(), 1025, buf.data(), &count), -2);
}

}  // namespace
