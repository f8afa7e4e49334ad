/*
 * Checks the resampler's delay, output count and refusals, and the one-time skew estimate. Each
 * test creates its own record, and init is called again where the estimator has to start over.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/skew_resampler.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace pelmor_apm {
namespace {

// The record comes from calloc, so it must go back through skew_resampler_free and not delete.
struct SkewFree {
  void operator()(SkewResampler* r) const { skew_resampler_free(r); }
};
using SkewPtr = std::unique_ptr<SkewResampler, SkewFree>;

TEST(SkewResamplerTest, ZeroSkewDelaysByOneSampleAndPositiveSkewDropsSamples) {
  SkewPtr r(skew_resampler_create());
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(0, skew_resampler_init(r.get(), 16000));
  std::vector<int16_t> in(160), out(400);
  for (int i = 0; i < 160; ++i) in[i] = static_cast<int16_t>(i + 1);
  int n = 0;
  ASSERT_EQ(0, skew_resample_linear(r.get(), in.data(), 160, 0.0f, out.data(), &n));
  ASSERT_EQ(160, n);
  // The first output is the history slot, zero after init; the input follows one sample late.
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(1, out[1]);
  EXPECT_EQ(159, out[159]);

  // 1 % faster playout: over many frames about 1 % fewer samples come out.
  int total = 0;
  for (int frame = 0; frame < 100; ++frame) {
    ASSERT_EQ(0, skew_resample_linear(r.get(), in.data(), 160, 0.01f, out.data(), &n));
    total += n;
  }
  // 16000 input samples at a step of 1.01 give about 15842 outputs; the fractional position
  // carried between frames keeps the total this close.
  EXPECT_NEAR(16000 / 1.01, total, 2);
}

TEST(SkewResamplerTest, RefusesFramesAndSkewsThatWouldOverrun) {
  SkewPtr r(skew_resampler_create());
  skew_resampler_init(r.get(), 16000);
  std::vector<int16_t> in(321), out(2000);
  int n = -5;
  EXPECT_EQ(-1, skew_resample_linear(r.get(), in.data(), 321, 0.0f, out.data(), &n));
  // A skew of -1 makes the step 0, so the position would never advance.
  EXPECT_EQ(-1, skew_resample_linear(r.get(), in.data(), 160, -1.0f, out.data(), &n));
  // The starting value -5 shows that a refused call leaves the output count alone.
  EXPECT_EQ(-5, n);
}

TEST(SkewResamplerTest, EstimatesOnceAfterFourHundredValues) {
  SkewPtr r(skew_resampler_create());
  skew_resampler_init(r.get(), 16000);
  float estimate = -99;
  for (int i = 0; i < kSkewEstimateCount; ++i) {
    ASSERT_EQ(0, skew_get(r.get(), 3, &estimate));
    // While values are being collected the estimate is not written.
    EXPECT_EQ(-99, estimate);
  }
  // Constant raw skew 3: the running sum grows by 3 per value, so the fitted slope is 3.
  ASSERT_EQ(0, skew_get(r.get(), 3, &estimate));
  EXPECT_NEAR(3.0f, estimate, 1e-3);
  estimate = 0;
  // Values after the estimate are ignored, so 1000 does not move it.
  EXPECT_EQ(0, skew_get(r.get(), 1000, &estimate));
  EXPECT_NEAR(3.0f, estimate, 1e-3);

  // Nothing plausible (|v| >= 0.04 x rate): -1 and a zero estimate.
  skew_resampler_init(r.get(), 16000);
  // This loop makes 401 calls and so includes the estimate; the next one stops at 400 so that the
  // result of the estimating call can be checked.
  for (int i = 0; i <= kSkewEstimateCount; ++i) skew_get(r.get(), 5000, &estimate);
  EXPECT_EQ(0.0f, estimate);
  skew_resampler_init(r.get(), 16000);
  for (int i = 0; i < kSkewEstimateCount; ++i) skew_get(r.get(), 5000, &estimate);
  EXPECT_EQ(-1, skew_get(r.get(), 5000, &estimate));
}

}  // namespace
}  // namespace pelmor_apm
