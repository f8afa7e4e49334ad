#include "common/pusher_support/frame_rate_meter.h"

#include <gtest/gtest.h>

namespace avcore {
namespace {

TEST(FrameRateMeterTest, RateOfTheWindowOnly) {
  FrameRateMeter meter(1000000);
  EXPECT_EQ(0, meter.GetRate());
  meter.AddTimestamp(0);
  EXPECT_EQ(0, meter.GetRate());
  meter.AddTimestamp(4000);  // span under 5 ms
  EXPECT_EQ(0, meter.GetRate());
  meter.Clear();
  for (int64_t t = 0; t <= 2000000; t += 40000) meter.AddTimestamp(t);
  // Only the last second (26 stamps, 40 ms apart) counts.
  EXPECT_FLOAT_EQ(25.0f, meter.GetRate());
  meter.AddTimestamp(3500000);  // everything else fell out of the window
  EXPECT_EQ(0, meter.GetRate());
}

}  // namespace
}  // namespace avcore
