/*
 * Checks the generator's noise, sine, mixing and saturation against values worked out from level,
 * rate and phase. Noise is judged by bounds and counts, the sine sample by sample. Several sine
 * checks reuse one generator, so they rely on its phase carried over from earlier blocks.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/signal_generator.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"

namespace pelmor_apm {
namespace {

// type and level_db must be set before gr_cfg, which derives the amplitude from them. Frequency,
// initial phase and mult stay 0 from the value-initialization.
Generator Make(int type, float level, int channels) {
  Generator g{};
  gr_init(&g);
  g.type = type;
  g.level_db = level;
  g.channels = channels;
  g.sample_rate = 16000;
  gr_cfg(&g);
  return g;
}

TEST(SignalGeneratorTest, LowUniformDitherStaysWithinOneStep) {
  Generator g = Make(kGeneratorUniform, -85, 1);
  // 10^(-85/20) * 32768 = 1.8427. Noise inside that range truncates to -1, 0 or 1.
  EXPECT_NEAR(1.8427f, g.amplitude, 1e-3);
  std::vector<int16_t> out(1000);
  gr_proc(&g, nullptr, 1000, out.data());
  // The first draw from the seed is about 0.483, which scales to -0.06 and truncates to 0.
  EXPECT_EQ(0, out[0]);
  int nonzero = 0;
  for (int16_t v : out) {
    EXPECT_LE(std::abs(v), 1);
    nonzero += v != 0;
  }
  // A value is nonzero once the scaled noise reaches 1 in magnitude, expected for a bit under half
  // of the samples.
  EXPECT_GT(nonzero, 100);
  EXPECT_NE(kGeneratorSeed, g.random_state);
}

TEST(SignalGeneratorTest, StereoNoiseGivesBothSamplesOfAPairTheSameValue) {
  for (int type : {kGeneratorUniform, kGeneratorGaussian}) {
    Generator g = Make(type, -20, 2);
    std::vector<int16_t> in(320, 100), out(320);
    gr_proc(&g, in.data(), 320, out.data());
    int differs = 0;
    for (int i = 0; i < 320; i += 2) {
      EXPECT_EQ(out[i], out[i + 1]);
      differs += out[i] != 100;
    }
    EXPECT_GT(differs, 100);
  }
}

TEST(SignalGeneratorTest, SineStartsAtItsPhaseAndContinuesAcrossCalls) {
  Generator g{};
  gr_init(&g);
  g.type = kGeneratorSine;
  g.level_db = -6;
  g.frequency = 1000;
  g.sample_rate = 16000;
  g.channels = 1;
  g.initial_phase = 0;
  gr_cfg(&g);
  std::vector<int16_t> a(16), b(16);
  // 1000 Hz at 16000 Hz has a period of 16 samples, so the second block repeats the first only if
  // the phase carries over.
  gr_proc(&g, nullptr, 16, a.data());
  gr_proc(&g, nullptr, 16, b.data());
  const float amp = std::pow(10.0f, -6 / 20.0f) * 32768;
  for (int i = 0; i < 16; ++i) {
    // i + 1 because the phase advances before each sample; the tolerance allows for truncation
    // toward zero.
    EXPECT_NEAR(amp * std::sin(2 * M_PI * (i + 1) / 16), a[i], 1.01);
    EXPECT_NEAR(a[i], b[i], 1.01);
  }
  // Multiplying a unit signal by the sine reproduces it; adding saturates at full scale.
  g.mult = 1;
  std::vector<int16_t> ones(16, 1), out(16);
  gr_proc(&g, ones.data(), 16, out.data());
  // Whole periods have passed, so index 3 again falls on the sine's peak, a quarter turn in.
  EXPECT_NEAR(a[3], out[3], 1.01);
  g.mult = 0;
  std::vector<int16_t> loud(16, 32000);
  gr_proc(&g, loud.data(), 16, out.data());
  EXPECT_EQ(32767, out[3]);
}

TEST(SignalGeneratorTest, FullScaleOutputSaturatesInsteadOfWrapping) {
  // A 0 dB sine at a quarter of the rate peaks at exactly 32768.
  Generator g{};
  gr_init(&g);
  g.type = kGeneratorSine;
  g.level_db = 0;
  g.frequency = 4000;
  g.sample_rate = 16000;
  g.channels = 1;
  gr_cfg(&g);
  std::vector<int16_t> out(8);
  gr_proc(&g, nullptr, 8, out.data());
  // The phase step is a quarter turn. +32768 clamps to 32767 while -32768 fits as it is.
  const int16_t expected[8] = {32767, 0, -32768, 0, 32767, 0, -32768, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], out[i]) << i;
  // Noise louder than full scale clamps as well.
  Generator n = Make(kGeneratorUniform, 12, 1);
  std::vector<int16_t> noise(200);
  gr_proc(&n, nullptr, 200, noise.data());
  int clamped = 0;
  for (int16_t v : noise) clamped += v == 32767 || v == -32768;
  EXPECT_GT(clamped, 50);
}

TEST(SignalGeneratorDeathTest, SineWithAnInvalidMixModeStops) {
  Generator g = Make(kGeneratorSine, -6, 1);
  // mult is checked only when there is an input, so the call below must pass one.
  g.mult = 2;
  std::vector<int16_t> in(4), out(4);
  EXPECT_DEATH(gr_proc(&g, in.data(), 4, out.data()), "mult == 0");
}

}  // namespace
}  // namespace pelmor_apm
