/*
 * Drives the stall log and the periodic summary with hand-picked pull and render times and reads
 * the results back from captured log lines and the counters. No real clock is involved, since the
 * times are plain arguments, so 80 s of frames pass at once.
 */
#include "qos_client/zamo/rtcore/video/video_frame_render_tools.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"

namespace rtcore_qos {
namespace {

TEST(VideoFrameRenderToolsTest, StallThresholdDependsOnTheTrackType) {
  struct Case {
    int track_type;
    int64_t gap_ms;
    bool stall;
  };
  // Each limit is tried at its last quiet value and one millisecond above it, for a screen share
  // (4) and another track type.
  const Case cases[] = {{4, 800, false}, {4, 801, true}, {1, 300, false}, {1, 301, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    rtc::LogCaptureForTest log;
    VideoFrameRenderTools tools;
    tools.SetStreamInfo("cam", 77, c.track_type);
    tools.OnFramePulled(1000, 1000, 1);
    tools.OnFramePulled(1000 + c.gap_ms, 1040, 2);
    const std::string line =
        "kadun ssrc=77, track_id=cam, picture_id=2, elapsed=" + std::to_string(c.gap_ms);
    EXPECT_EQ(log.Matching(line).size(), c.stall ? 1u : 0u);
  }
}

TEST(VideoFrameRenderToolsTest, FirstFrameOnlyInitialises) {
  rtc::LogCaptureForTest log;
  VideoFrameRenderTools tools;
  tools.SetStreamInfo("cam", 77, 1);
  tools.OnFramePulled(50000, 0, 1);
  EXPECT_TRUE(log.Matching("kadun").empty());
  EXPECT_EQ(tools.pull_intervals().size(), 3u);
  EXPECT_EQ(tools.pull_intervals().count(0), 0u);
}

TEST(VideoFrameRenderToolsTest, SummarisesLongIntervalsEvery80SecondsAndRestarts) {
  rtc::LogCaptureForTest log;
  VideoFrameRenderTools tools;
  tools.SetStreamInfo("cam", 77, 1);
  int64_t now = 0;
  tools.OnFramePulled(now, 5000, 0);
  // Render time going backwards counts as 1 ms.
  tools.OnFramePulled(now += 500, 4000, 1);
  tools.OnFramePulled(now += 1200, 5200, 2);
  // Gaps of 100 ms stay below the lowest limit, so only the 500 and 1200 ms gaps count: 2 2 1.
  // Render time steps by -1000, taken as 1, then by 1200, which gives 1 1 1.
  for (uint16_t pid = 3; now < 80000; ++pid) tools.OnFramePulled(now += 100, 5300, pid);
  const auto summaries = log.Matching("jerky timec ssrc=77");
  ASSERT_EQ(summaries.size(), 1u);
  // Two long-gap frames plus 78300 / 100 = 783 short ones make 785; the initialising frame is not
  // counted. 785 / 80 gives 9.
  const size_t frames = 2 + (80000 - 1700) / 100;
  EXPECT_NE(summaries[0].find("jerky timec ssrc=77, out_2_4_10_h.ms[ 2 2 1 ], "
                              "render_2_4_10_h.ms[ 1 1 1 ], avg_f=" +
                              std::to_string(frames / 80)),
            std::string::npos)
      << summaries[0];
  EXPECT_EQ(tools.pull_intervals().count(0), 0u);
  EXPECT_EQ(tools.render_intervals().count(2), 0u);
}

}  // namespace
}  // namespace rtcore_qos
