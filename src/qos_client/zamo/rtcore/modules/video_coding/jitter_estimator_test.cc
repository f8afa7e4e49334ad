#include "qos_client/zamo/rtcore/modules/video_coding/jitter_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "common/rtcore/rtc_base/field_trial.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

// Lets a test read the estimate with the low-rate scaling on and off over the same state.
class SwitchableEstimator : public VCMJitterEstimator {
 public:
  using VCMJitterEstimator::VCMJitterEstimator;
  bool LowRateExperimentEnabled() override { return low_rate; }
  bool low_rate = true;
};

// Frames at `fps` with sizes and delays that vary.
void Feed(VCMJitterEstimator* estimator, rtcore::SimulatedClock* clock, double fps, int frames,
          uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> size(200, 20000);
  std::uniform_int_distribution<int> delay(-200, 400);
  for (int i = 0; i < frames; ++i) {
    clock->AdvanceTimeMicroseconds(static_cast<int64_t>(1e6 / fps));
    estimator->UpdateEstimate(delay(random), size(random));
  }
}

TEST(JitterEstimatorTest, WithoutLowRateScalingTheEstimateStaysInItsRange) {
  rtcore::trials::SetTrialsTextForTest("RtCore-ReducedJitterDelay/Disabled/");
  rtcore::SimulatedClock clock;
  VCMJitterEstimator estimator(&clock);
  EXPECT_FALSE(estimator.LowRateExperimentEnabled());
  estimator.SetExtraDelay(25);
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Feed(&estimator, &clock, 2 + seed, 40, seed);
    const int32_t estimate = estimator.GetJitterEstimate(1.0);
    EXPECT_GE(estimate, 11 + 25);
    EXPECT_LE(estimate, 10010 + 25);
  }
  // Huge delays hit the cap.
  for (int i = 0; i < 200; ++i) estimator.UpdateEstimate(i % 2 ? 60000 : -60000, 1000 + i * 997);
  EXPECT_LE(estimator.GetJitterEstimate(0.0), 10010 + 25);
  rtcore::trials::SetTrialsTextForTest(nullptr);
}

TEST(JitterEstimatorTest, LowFrameRatesScaleTheEstimate) {
  struct Case {
    double fps;
    double factor;  // of the unscaled estimate; 0: the extra delay alone
  };
  for (const Case& c : {Case{3.0, 0.0}, Case{7.5, 0.5}, Case{30.0, 1.0}}) {
    SCOPED_TRACE(c.fps);
    rtcore::SimulatedClock clock;
    SwitchableEstimator estimator(&clock);
    Feed(&estimator, &clock, c.fps, 60, 7);
    estimator.low_rate = false;
    const int32_t unscaled = estimator.GetJitterEstimate(0.0);
    estimator.SetExtraDelay(40);
    estimator.low_rate = true;
    const int32_t scaled = estimator.GetJitterEstimate(0.0);
    EXPECT_NEAR(scaled, 40 + unscaled * c.factor, 1.0);
  }
}

TEST(JitterEstimatorTest, ExtraDelayOutsideItsRangeIsIgnored) {
  rtcore::SimulatedClock clock;
  VCMJitterEstimator estimator(&clock);
  estimator.SetExtraDelay(9999);
  estimator.SetExtraDelay(0);
  estimator.SetExtraDelay(10000);
  estimator.SetExtraDelay(-5);
  EXPECT_EQ(estimator.ExtraDelay(), 9999);
  estimator.Reset();
  EXPECT_EQ(estimator.ExtraDelay(), 9999);
}

TEST(JitterEstimatorTest, AFirstFrameDoesNotMoveTheNoiseModel) {
  rtcore::trials::SetTrialsTextForTest("RtCore-ReducedJitterDelay/Disabled/");
  rtcore::SimulatedClock clock;
  VCMJitterEstimator fresh(&clock);
  VCMJitterEstimator estimator(&clock);
  // A large delay on the first frame: with no previous size it must not reach the filter.
  estimator.UpdateEstimate(5000, 500);
  EXPECT_EQ(estimator.GetJitterEstimate(0.0), fresh.GetJitterEstimate(0.0));
  // The same on a second frame does.
  estimator.UpdateEstimate(5000, 500);
  EXPECT_GT(estimator.GetJitterEstimate(0.0), fresh.GetJitterEstimate(0.0));
  rtcore::trials::SetTrialsTextForTest(nullptr);
}

}  // namespace
}  // namespace rtcore_qos
