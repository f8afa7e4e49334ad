#include "qos_client/zamo/rtcore/modules/video_coding/decode_time_percentile.h"

#include <gtest/gtest.h>

namespace rtcore_qos {
namespace {

TEST(DecodeTimePercentileTest, IgnoresFiveStartUpSamplesThenTakesThe95thPercentile) {
  DecodeTimePercentile percentile;
  for (int i = 0; i < 5; ++i) percentile.AddTiming(500, 0);
  EXPECT_EQ(percentile.RequiredDecodeTimeMs(), 0);
  for (int d = 1; d <= 21; ++d) percentile.AddTiming(d, d);
  EXPECT_EQ(percentile.RequiredDecodeTimeMs(), 20);  // rank floor(20 x 0.95) = 19

  percentile.Reset();
  percentile.AddTiming(7, 0);
  EXPECT_EQ(percentile.RequiredDecodeTimeMs(), 0);
}

TEST(DecodeTimePercentileTest, DropsSamplesOlderThanTenSeconds) {
  DecodeTimePercentile percentile;
  for (int i = 0; i < 5; ++i) percentile.AddTiming(0, 0);
  // With two values the percentile rank is 0, the smaller one.
  percentile.AddTiming(5, 0);
  percentile.AddTiming(50, 10000);
  EXPECT_EQ(percentile.RequiredDecodeTimeMs(), 5);  // exactly 10000 ms old: kept
  percentile.AddTiming(50, 10001);
  EXPECT_EQ(percentile.RequiredDecodeTimeMs(), 50);  // 10001 ms old: dropped
}

}  // namespace
}  // namespace rtcore_qos
