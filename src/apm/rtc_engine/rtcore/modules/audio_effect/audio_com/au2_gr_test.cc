/*
 * Checks the effect generator as a ring modulator, on stereo frames and as a source of delay
 * values. Each test starts from UnitSine, which clears and configures a fresh record.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/au2_gr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The level is chosen so that the derived amplitude is about 1, which makes the modulated output
// simply input times sine.
pelmor_apm::Generator UnitSine(float rate, int channels, float frequency) {
  pelmor_apm::Generator g = {};
  g.sample_rate = rate;
  g.channels = channels;
  g.type = pelmor_apm::kGeneratorSine;
  g.level_db = -90.309f;
  g.frequency = frequency;
  g.mult = 1;
  AU2_gr_clear(&g);
  EXPECT_EQ(AU2_gr_cfg(&g), pelmor_apm::kGeneratorSine);
  return g;
}

TEST(Au2GrTest, RingModulatesAConstantWithAUnitSine) {
  pelmor_apm::Generator g = UnitSine(48000, 1, 16.741497f);
  EXPECT_NEAR(g.amplitude, 1.0f, 1e-4);
  // One 16.74 Hz period is ~2867 samples: two calls of 2000 (the limit is 2112) cover it.
  const int n = 2000;
  std::vector<int16_t> in(n, 10000), out(n), all;
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(AU2_gr_proc(&g, in.data(), n, out.data()), 0);
    all.insert(all.end(), out.begin(), out.end());
  }
  int sign_changes = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Uses i + 1 because the phase advances before each value. The index runs on across both
    // calls, so the second must continue the first one's phase.
    const double want = 10000 * std::sin(2 * M_PI * 16.741497 * (i + 1) / 48000);
    ASSERT_NEAR(all[i], want, 5.0) << i;  // single-precision phase
    if (i > 0 && (all[i] > 0) != (all[i - 1] > 0)) ++sign_changes;
  }
  EXPECT_GE(sign_changes, 1);
}

TEST(Au2GrTest, StereoFramesShareOneValueAndOversizeCallsAreRefused) {
  pelmor_apm::Generator g = UnitSine(8000, 2, 100);
  int16_t in[8] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
  int16_t out[8];
  ASSERT_EQ(AU2_gr_proc(&g, in, 8, out), 0);
  for (int i = 0; i < 8; i += 2) EXPECT_EQ(out[i], out[i + 1]);
  // The count is refused before any sample is touched, so the 8-element arrays are enough.
  EXPECT_EQ(AU2_gr_proc(&g, in, kAu2GrMaxCount + 1, out), -2);
}

TEST(Au2GrTest, SineMonoWritesOffsetDelays) {
  pelmor_apm::Generator g = UnitSine(48000, 1, 2.461f);
  // Set after AU2_gr_cfg, which would otherwise replace it with the amplitude derived from the
  // level. With offset 624 the delays must stay between 96 and 1152.
  g.amplitude = 528;  // 11 ms at 48 kHz
  int32_t d[4800];
  AU2_gr_sinmono_f_proc(&g, d, 4800, 624);
  int lo = d[0], hi = d[0];
  for (int v : d) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GE(lo, 624 - 528);
  EXPECT_LE(hi, 624 + 528);
  EXPECT_GT(hi - lo, 500);  // a tenth of a second covers a quarter period and more
}

}  // namespace
