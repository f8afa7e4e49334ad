#include "common/pusher_support/frame_rate_meter.h"

#include <gtest/gtest.h>

namespace avcore {
namespace {

constexpr int64_t kSecond = 1000000;

TEST(FrameRateMeterTest, RateOfTheWindowOnly) {
  FrameRateMeter meter(kSecond);
  EXPECT_EQ(0, meter.GetRate(0));
  meter.AddTimestamp(0);
  meter.AddTimestamp(4000);
  EXPECT_EQ(0, meter.GetRate(4000));  // under 5 ms covered
  meter.Clear();
  for (int64_t t = 0; t <= 2 * kSecond; t += 40000) meter.AddTimestamp(t);
  // Only the last second (25 frames, 40 ms apart) counts.
  EXPECT_FLOAT_EQ(25.0f, meter.GetRate(2 * kSecond));
  meter.AddTimestamp(3500000);  // one frame in the last second
  EXPECT_FLOAT_EQ(1.0f, meter.GetRate(3500000));
  EXPECT_EQ(0, meter.GetRate(4600000));
}

TEST(FrameRateMeterTest, ABurstAfterAStallCountsItsFramesAndTheRateDecays) {
  FrameRateMeter meter(kSecond);
  for (int64_t t = 0; t < 2 * kSecond; t += 40000) meter.AddTimestamp(t);
  // A 3-second stall, then 25 frames held back by it leave within 10 ms.
  const int64_t burst = 5 * kSecond;
  for (int i = 0; i < 25; ++i) meter.AddTimestamp(burst + i * 400);
  EXPECT_FLOAT_EQ(25.0f, meter.GetRate(burst + 10000));
  EXPECT_FLOAT_EQ(25.0f, meter.GetRate(burst + kSecond / 2));
  // Nothing more arrives: the rate falls to 0 once the burst leaves the window.
  EXPECT_EQ(0, meter.GetRate(burst + 2 * kSecond));
}

TEST(FrameRateMeterTest, AYoungMeterRatesTheTimeItHasSeen) {
  FrameRateMeter meter(kSecond);
  const int64_t start = 7 * kSecond;
  for (int64_t t = start; t <= start + kSecond / 2; t += 40000) meter.AddTimestamp(t);
  EXPECT_NEAR(25.0f, meter.GetRate(start + kSecond / 2), 1.0f);
  meter.Clear();
  meter.AddTimestamp(start + 3 * kSecond);
  EXPECT_EQ(0, meter.GetRate(start + 3 * kSecond));  // nothing covered since the clear
}

}  // namespace
}  // namespace avcore
