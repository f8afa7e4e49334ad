/*
 * Drives the estimator with silence, a synthetic pulse train, noise and a wrong frame length, and
 * the run detector with short sequences that can be traced by hand. Estimators come from
 * MakeEstimator and detectors from HowlingDetector, so a limit changed there can shift the
 * expected values below.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pitch_estimator.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace pelmor_apm {
namespace {

std::unique_ptr<PitchEstimator> MakeEstimator() {
  auto pe = std::make_unique<PitchEstimator>();
  pitch_cfg(pe.get());
  pitch_reset(pe.get());
  pe->energy_threshold_db = 30.0f;
  pe->strength_threshold = 1.0f;
  return pe;
}

TEST(PitchEstimatorTest, SilenceHasNoPitch) {
  auto pe = MakeEstimator();
  std::vector<int16_t> frame(kPitchFrame, 0);
  EXPECT_EQ(0, pitch_proc(pe.get(), frame.data(), kPitchFrame));
  EXPECT_EQ(0.0f, pe->strength);
}

TEST(PitchEstimatorTest, FindsTheLagOfAPeriodicPulseTrain) {
  auto pe = MakeEstimator();
  // A 100-sample period (80 Hz at 8 kHz) made of a decaying resonance at 500 Hz.
  std::vector<int16_t> frame(kPitchFrame);
  int lag = 0;
  for (int f = 0; f < 6; ++f) {
    for (int i = 0; i < kPitchFrame; ++i) {
      // t runs on across frames; 160 is not a multiple of 100, so restarting it per frame would
      // break the period.
      const int t = (f * kPitchFrame + i) % 100;
      frame[i] =
          static_cast<int16_t>(12000 * std::exp(-t / 15.0) * std::sin(2 * M_PI * 500 * t / 8000));
    }
    lag = pitch_proc(pe.get(), frame.data(), kPitchFrame);
  }
  EXPECT_EQ(100, lag);
  EXPECT_GT(pe->strength, 1.0f);
}

TEST(PitchEstimatorTest, NoiseIsNotPitch) {
  auto pe = MakeEstimator();
  std::vector<int16_t> frame(kPitchFrame);
  uint32_t seed = 12345;
  int found = 0;
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < kPitchFrame; ++i) {
      // The fixed seed makes the noise repeatable; samples span -16384 to 16383.
      seed = seed * 1103515245u + 12345u;
      frame[i] = static_cast<int16_t>(static_cast<int>((seed >> 16) & 0x7FFF) - 16384);
    }
    found += pitch_proc(pe.get(), frame.data(), kPitchFrame) != 0;
  }
  EXPECT_EQ(0, found);
}

TEST(PitchEstimatorDeathTest, RefusesFramesOtherThan160Samples) {
  auto pe = MakeEstimator();
  std::vector<int16_t> frame(80);
  EXPECT_DEATH(pitch_proc(pe.get(), frame.data(), 80), "inLen == N_FRAMELEN");
}

RunDetector HowlingDetector() {
  RunDetector rd{};
  rd.A = 1;
  rd.B = 1;
  rd.C = 1;
  rd.D = 2;
  rd.E = rd.F = rd.G = rd.H = 20;
  rundet_reset(&rd);
  return rd;
}

TEST(RunDetectorTest, ReportsARunOnceThreeValuesWereAccepted) {
  RunDetector rd = HowlingDetector();
  // Each call judges the value before it, which needs a nonzero neighbour on both sides, so the
  // first acceptance comes on call 3; run_length exceeds D = 2 on call 5.
  const float expected[] = {0, 0, 0, 0, 50};
  for (float e : expected) EXPECT_EQ(e, rundet_proc(&rd, 50));
  EXPECT_EQ(50.0f, rd.mean);
}

TEST(RunDetectorTest, AJumpToTheNewestValueRejectsAndThenToleratesTheRise) {
  RunDetector rd = HowlingDetector();
  for (int i = 0; i < 3; ++i) rundet_proc(&rd, 50);
  EXPECT_EQ(0.0f, rundet_proc(&rd, 75));  // the 50 before it is rejected
  EXPECT_EQ(1, rd.tolerance);
  rundet_proc(&rd, 75);  // the first 75 is judged: rose by 25, tolerated
  EXPECT_EQ(75, rd.results[49]);
  EXPECT_EQ(1, rd.tolerance);
  // This first zero is the newer neighbour of the last 75, which is enough to clear the tolerance.
  rundet_proc(&rd, 0);
  rundet_proc(&rd, 0);
  EXPECT_EQ(0, rd.tolerance);
}

}  // namespace
}  // namespace pelmor_apm
