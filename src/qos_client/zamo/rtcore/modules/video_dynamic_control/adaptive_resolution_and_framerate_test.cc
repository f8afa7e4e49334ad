/*
 * Checks the resolution ladder through its public calls: a bitrate goes in and a pixel count, or
 * -1 for no change, comes out. The caller owns the current count and the time of the last change
 * and passes both to each step call, so the tests can set them up freely. Table rows and edge
 * values pin down where one step ends and the next begins. The bits-per-frame test also writes a
 * global setting.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptive_resolution_and_framerate.h"

#include <gtest/gtest.h>

#include "common/rtc_records/qiv_global_config.h"

namespace rtcore_qos {
namespace {

TEST(AdaptiveResolutionAndFramerateTest, QualityUpStepsFollowTheStepLadder) {
  AdaptiveResolutionAndFramerate ladder;
  const struct {
    uint32_t bitrate;
    int expected;
  } cases[] = {{0, 20480},        {75000, 20480},    {100000, 76800},
               {120000, 76800},   {300000, 486400},  {330000, 486400},
               {750000, 2337280}, {750001, 2764800}, {5000000, 2764800}};
  for (const auto& c : cases) {
    int32_t current = 0;
    int64_t last_change = 0;
    // The time 10000 is far enough from last_change 0 that the wait after a down step can't block
    // these cases.
    EXPECT_EQ(c.expected, ladder.QualityUpResolution(c.bitrate, 10000, current, last_change))
        << c.bitrate;
    EXPECT_EQ(c.expected, current);
    // An up step leaves the time alone, so it doesn't delay the next one.
    EXPECT_EQ(0, last_change);
  }
}

TEST(AdaptiveResolutionAndFramerateTest, UpStepsWaitFourSecondsAfterADownStep) {
  AdaptiveResolutionAndFramerate ladder;
  int32_t current = 2764800;
  int64_t last_change = 0;
  // A down step is taken at once and restarts the wait.
  const int down = ladder.DownResolution(300000, 1000, current, last_change);
  ASSERT_GT(down, 0);
  EXPECT_LT(down, 2764800);
  EXPECT_EQ(1000, last_change);
  // 5000 - 1000 is exactly 4000 ms and still refused; at 5001 the step below goes through.
  EXPECT_EQ(-1, ladder.QualityUpResolution(1000000, 5000, current, last_change));
  EXPECT_EQ(-1, ladder.BandwidthUpResolution(1000000, 5000, current, last_change));
  EXPECT_EQ(down, current);
  EXPECT_EQ(2764800, ladder.BandwidthUpResolution(2000000, 5001, current, last_change));
  // Never the same or a larger count for a down step, nor a smaller one for an up step.
  EXPECT_EQ(-1, ladder.DownResolution(5000000, 5002, current, last_change));
  current = 307200;
  // 100000 maps to 76800, below the current 307200, and the wait is long over, so size alone
  // causes the refusal.
  EXPECT_EQ(-1, ladder.QualityUpResolution(100000, 20000, current, last_change));
}

TEST(AdaptiveResolutionAndFramerateTest, InterpolatesBetweenRows) {
  AdaptiveResolutionAndFramerate ladder;
  // Up factor 15: rows 7 (22000 -> 330000) and 8 (29000 -> 435000), halfway.
  EXPECT_EQ(357120u, ladder.ResolutionForBitrate(382500));
  EXPECT_EQ(20480u, ladder.ResolutionForBitrate(30000));
  // One above 15 x 100000, the cost of the top row, so the largest count is returned without
  // extrapolating.
  EXPECT_EQ(2764800u, ladder.ResolutionForBitrate(1500001));
  // Down factor 10: row 7 is 220000.
  int32_t current = 2764800;
  int64_t last_change = 0;
  // 22000 x 10 = 220000 hits row 7 exactly, and no wait applies even at time 0.
  EXPECT_EQ(307200, ladder.DownResolution(220000, 0, current, last_change));
}

TEST(AdaptiveResolutionAndFramerateTest, FrameRatioIsClampedAndZeroGivesTheLargestRow) {
  AdaptiveResolutionAndFramerate ladder;
  ladder.SetFrameRatio(1.5f);
  EXPECT_EQ(1.0f, ladder.frame_ratio());
  ladder.SetFrameRatio(-0.2f);
  EXPECT_EQ(0.0f, ladder.frame_ratio());
  EXPECT_EQ(2764800u, ladder.ResolutionForBitrate(1));
  // A bitrate of 0 gives the smallest row even when the ratio is 0.
  EXPECT_EQ(20480u, ladder.ResolutionForBitrate(0));
  // A tiny factor makes both bounds of a row 0.
  ladder.SetFrameRatio(0.00001f);
  EXPECT_GT(ladder.ResolutionForBitrate(1), 0u);
}

TEST(AdaptiveResolutionAndFramerateTest, LowestResolutionFloorsEveryAnswer) {
  AdaptiveResolutionAndFramerate ladder;
  ladder.SetLowestResolution(307200);
  EXPECT_EQ(307200u, ladder.ResolutionForBitrate(1000));
  int32_t current = 0;
  int64_t last_change = 0;
  // With current at 0, the floor itself counts as an up step.
  EXPECT_EQ(307200, ladder.QualityUpResolution(1000, 10000, current, last_change));
}

TEST(AdaptiveResolutionAndFramerateTest, BitsPerFrame) {
  // Held by reference: each store changes what the ladder built below answers on its next call.
  auto& setting = QivGlobalConfig::qos_config.enable_video_birate_perframe_ratio;
  AdaptiveResolutionAndFramerate ladder;
  const struct {
    uint32_t pixels;
    int32_t scaling;
    uint32_t expected;
  } cases[] = {{307200, 0, 22000}, {307200, 3, 11000},   {307200, 7, 35200},   {36864, 3, 2000},
               {100, 0, 2000},     {2764801, 6, 100000}, {2764800, 0, 100000}, {357120, 0, 25500}};
  for (const auto& c : cases) {
    setting.store(c.scaling);
    // 357120 lies halfway between rows 7 and 8, hence (22000 + 29000) / 2 = 25500.
    EXPECT_EQ(c.expected, ladder.ResolutionToBitratePerFrame(c.pixels)) << c.pixels;
  }
  setting.store(0);
  EXPECT_EQ(1000u, ladder.QualityBitratePerFrame(20480));
  EXPECT_EQ(5000u, ladder.QualityBitratePerFrame(76800));
  EXPECT_EQ(11000u, ladder.QualityBitratePerFrame(307200));
  EXPECT_EQ(47000u, ladder.QualityBitratePerFrame(2337280));
  // One pixel past 2337280 jumps to the next row, with nothing in between.
  EXPECT_EQ(50000u, ladder.QualityBitratePerFrame(2337281));
}

}  // namespace
}  // namespace rtcore_qos
