/*
 * Pins exact results of the windowed rate, the bucketed rate tracker and the exponential filter.
 * No test sleeps: the windowed rate takes the time as an argument, the tracker reads an overridden
 * clock, and the filter gets its exponent from the caller.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/rtcore/rtc_base/exponential_filter.h"
#include "common/rtcore/rtc_base/rate_tracker.h"
#include "common/rtcore/rtc_base/windowed_rate.h"

namespace {

TEST(WindowedRateTest, SamplesLeaveTheWindow) {
  rtcore::WindowedRate rate(1000, 8000.0f);
  EXPECT_FALSE(rate.Rate(0));
  rate.Update(1000, 0);
  rate.Update(1000, 999);
  ASSERT_TRUE(rate.Rate(999));
  // The window counts both ends: 0 to 999 is 1000 ms, so 2000 * 8000 / 1000 = 16000.
  EXPECT_EQ(*rate.Rate(999), 16000u);
  // At 1000 the first sample has gone; one sample over the whole window remains.
  EXPECT_EQ(*rate.Rate(1000), 8000u);
  EXPECT_FALSE(rate.Rate(1999)) << "the window is empty";
  rate.Update(500, 999);  // older than the window: ignored
  EXPECT_FALSE(rate.Rate(1999));
}

TEST(WindowedRateTest, SingleSampleNeedsTheWholeWindow) {
  rtcore::WindowedRate rate(1000, 1000.0f);
  rate.Update(10, 100);
  EXPECT_FALSE(rate.Rate(100));
  EXPECT_FALSE(rate.Rate(1098));
  // From 100 to 1099 is 1000 ms counting both ends, the first moment at which a lone sample spans
  // the window.
  ASSERT_TRUE(rate.Rate(1099));
  EXPECT_EQ(*rate.Rate(1099), 10u);
  // Two samples give a rate over the active window.
  rtcore::WindowedRate two(1000, 1000.0f);
  two.Update(1, 0);
  EXPECT_FALSE(two.Rate(0)) << "a window of 1 ms gives nothing";
  two.Update(1, 1);
  // Two samples over the 2 ms from 0 to 1: 2 * 1000 / 2 = 1000.
  EXPECT_EQ(*two.Rate(1), 1000u);
}

TEST(WindowedRateTest, WindowSizeChanges) {
  rtcore::WindowedRate rate(1000, 8000.0f);
  EXPECT_FALSE(rate.SetWindowSize(0, 0));
  EXPECT_FALSE(rate.SetWindowSize(1001, 0));
  for (int64_t t = 0; t < 1000; t += 100) rate.Update(100, t);
  EXPECT_EQ(*rate.Rate(999), 8000u);
  ASSERT_TRUE(rate.SetWindowSize(500, 999));
  // 5 samples of 100 bytes in the last 500 ms.
  EXPECT_EQ(*rate.Rate(999), 8000u);
  // At 1200 the samples at 500, 600 and 700 have left the window.
  rate.Update(1000, 1200);
  // The window is now 701 to 1200 and holds the samples at 800 and 900 plus the new 1000: 1200 *
  // 16 = 19200.
  EXPECT_EQ(*rate.Rate(1200), 8000u / 500 * 1200);
}

TEST(WindowedRateTest, WrapsAroundTheBucketRing) {
  rtcore::WindowedRate rate(100, 1000.0f);
  for (int64_t t = 0; t < 1000; ++t) rate.Update(1, t);
  EXPECT_EQ(*rate.Rate(999), 1000u);
  // The window 950 to 1049 still holds the 50 samples from 950 to 999, and the divisor stays the
  // whole 100 ms.
  EXPECT_EQ(*rate.Rate(1049), 1000u * 50 / 100);
}

// Replaces the tracker's clock with one that moves only through Advance, which makes bucket
// boundaries exact.
class FakeTimeRateTracker : public rtc::RateTracker {
 public:
  FakeTimeRateTracker(int64_t bucket_ms, size_t count) : RateTracker(bucket_ms, count) {}
  void Advance(int64_t ms) { now_ += ms; }

 protected:
  int64_t Time() const override { return now_; }

 private:
  int64_t now_ = 1000;
};

TEST(RateTrackerTest, RatesOverIntervalAndSinceStart) {
  FakeTimeRateTracker tracker(100, 10);
  EXPECT_EQ(tracker.RateOverInterval(1000), 0.0);
  EXPECT_EQ(tracker.RateSinceStart(), 0.0);
  tracker.AddSamples(10);
  tracker.Advance(50);
  EXPECT_EQ(tracker.RateOverInterval(1000), 0.0) << "less than one bucket since the start";
  tracker.Advance(50);
  // One full bucket length has passed: 10 samples in 100 ms make 100 per second.
  EXPECT_DOUBLE_EQ(tracker.RateOverInterval(1000), 100.0);
  EXPECT_DOUBLE_EQ(tracker.RateSinceStart(), 100.0);
  for (int i = 0; i < 20; ++i) {
    tracker.AddSamples(10);
    tracker.Advance(100);
  }
  // Ten buckets of 10 samples in the last second.
  EXPECT_DOUBLE_EQ(tracker.RateOverInterval(1000), 100.0);
  EXPECT_DOUBLE_EQ(tracker.RateOverInterval(500), 100.0);
  EXPECT_EQ(tracker.TotalCount(), 210);
  // 210 samples, the first 10 and 20 times 10, over the 100 + 2000 ms advanced so far.
  EXPECT_DOUBLE_EQ(tracker.RateSinceStart(), 210 * 1000.0 / 2100);
}

TEST(RateTrackerTest, LongPauseClearsEveryBucket) {
  FakeTimeRateTracker tracker(100, 10);
  tracker.AddSamples(1000);
  tracker.Advance(5000);
  tracker.AddSamples(1);
  tracker.Advance(100);
  // The 1000 early samples must be gone from the ring, leaving 1 sample over 1000 ms, while the
  // total below keeps them.
  EXPECT_DOUBLE_EQ(tracker.RateOverInterval(1000), 1.0);
  EXPECT_EQ(tracker.TotalCount(), 1001);
}

TEST(RateTrackerDeathTest, RefusesEmptyRings) {
  // The expected text is the checked expression itself, so renaming the constructor's parameters
  // breaks this test.
  EXPECT_DEATH(rtc::RateTracker(0, 10), "bucket_milliseconds > 0");
  EXPECT_DEATH(rtc::RateTracker(100, 0), "bucket_count > 0");
}

TEST(ExponentialFilterTest, SmoothsWithExponentAndCeiling) {
  rtc::ExponentialFilter filter(0.9f);
  EXPECT_EQ(filter.filtered(), rtc::ExponentialFilter::kValueUndefined);
  // The first sample is taken as it is; the second gives 0.9 * 10 + 0.1 * 20 = 11.
  EXPECT_FLOAT_EQ(filter.Apply(1.0f, 10.0f), 10.0f);
  EXPECT_FLOAT_EQ(filter.Apply(1.0f, 20.0f), 11.0f);

  filter.Reset(0.9f);
  filter.Apply(2.0f, 10.0f);
  // The exponent is applied to alpha: 0.9^2 = 0.81 weights the old value. Reset dropped the
  // earlier 11, so the old value is 10.
  EXPECT_FLOAT_EQ(filter.Apply(2.0f, 20.0f), 0.81f * 10 + 0.19f * 20);

  rtc::ExponentialFilter capped(0.9f, 11.0f);
  capped.Apply(2.0f, 10.0f);
  EXPECT_FLOAT_EQ(capped.Apply(2.0f, 20.0f), 11.0f);

  capped.SetAlpha(0.5f);
  // 0.5 * 11 + 0.5 * 5 = 8 also shows that the capped 11 was kept as the state; the uncapped 11.9
  // would give 8.45.
  EXPECT_FLOAT_EQ(capped.Apply(1.0f, 5.0f), 8.0f) << "SetAlpha keeps the value";
}

}  // namespace
