#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_delay_statistics.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

struct Summary {
  int min = 0, avg = 0, max = 0;
  uint32_t ssrc = 0;
};

Summary UplinkOf(const AudioDelayStatistics& stats) {
  Summary s;
  stats.GetSummary(&s.min, &s.avg, &s.max, &s.ssrc);
  return s;
}

class AudioDelayStatisticsTest : public ::testing::Test {
 protected:
  // A frame captured `delay_ms` ago reaches the network now.
  void Send(uint32_t ts, int delay_ms) {
    const int64_t now = clock_.NowMillis();
    stats_.SetCaptureTime(ts, now - delay_ms);
    stats_.UpdateUplinkDelay(ts, now, kSsrc);
  }
  static constexpr uint32_t kSsrc = 77;
  rtcore::SimulatedClock clock_;
  AudioDelayStatistics stats_;
};

TEST_F(AudioDelayStatisticsTest, UplinkReportsTheLastCompletedWindow) {
  Summary s = UplinkOf(stats_);
  EXPECT_EQ(s.avg, -1);
  EXPECT_EQ(s.ssrc, 0u);

  Send(1, 30);  // starts the window
  clock_.AdvanceTimeMilliseconds(500);
  Send(2, 50);
  // An unknown or already used timestamp changes nothing, not even the timer.
  clock_.AdvanceTimeMilliseconds(500);
  stats_.UpdateUplinkDelay(2, clock_.NowMillis(), kSsrc);
  EXPECT_EQ(UplinkOf(stats_).avg, -1);
  Send(3, 100);  // exactly 1000 ms after the start: closes the window
  s = UplinkOf(stats_);
  EXPECT_EQ(s.min, 30);
  EXPECT_EQ(s.max, 100);
  EXPECT_EQ(s.avg, 60);
  EXPECT_EQ(s.ssrc, kSsrc);

  stats_.ResetUplink();
  s = UplinkOf(stats_);
  EXPECT_EQ(s.min, 0);
  EXPECT_EQ(s.max, 0);
  EXPECT_EQ(s.avg, -1);
  EXPECT_EQ(s.ssrc, 0u);
}

TEST_F(AudioDelayStatisticsTest, RebaseMovesTheCaptureTimeToTheWireTimestamp) {
  Send(0, 10);  // starts the window
  stats_.SetCaptureTime(90, clock_.NowMillis() - 40);
  stats_.RebaseTimestamp(1000, 90);
  stats_.RebaseTimestamp(1000, 555);  // unknown: nothing
  clock_.AdvanceTimeMilliseconds(1000);
  stats_.UpdateUplinkDelay(90, clock_.NowMillis(), kSsrc);
  EXPECT_EQ(UplinkOf(stats_).avg, -1);
  stats_.UpdateUplinkDelay(1090, clock_.NowMillis(), kSsrc);
  const Summary s = UplinkOf(stats_);
  EXPECT_EQ(s.max, 1040);
  EXPECT_EQ(s.min, 10);
}

TEST_F(AudioDelayStatisticsTest, DownlinkWindowsPerStream) {
  int max = -7, min = -7, avg = -7;
  stats_.GetStreamDelay(1, &max, &min, &avg);
  EXPECT_EQ(max, -7);  // unknown stream: untouched

  stats_.UpdateDownlinkDelay(40, 1);  // starts the timer
  stats_.UpdateDownlinkDelay(80, 2);
  clock_.AdvanceTimeMilliseconds(1000);
  stats_.UpdateDownlinkDelay(60, 1);
  stats_.GetStreamDelay(1, &max, &min, &avg);
  EXPECT_EQ(max, 60);
  EXPECT_EQ(min, 40);
  EXPECT_EQ(avg, 50);

  // Stream 2 gets nothing in the next window: it keeps its average, max 0 and min -1.
  clock_.AdvanceTimeMilliseconds(1000);
  stats_.UpdateDownlinkDelay(10, 1);
  stats_.GetStreamDelay(2, &max, &min, &avg);
  EXPECT_EQ(max, 0);
  EXPECT_EQ(min, -1);
  EXPECT_EQ(avg, 80);

  // With the last stream gone, the next update only restarts the timer.
  stats_.RemoveStream(1);
  stats_.RemoveStream(2);
  clock_.AdvanceTimeMilliseconds(5000);
  stats_.UpdateDownlinkDelay(20, 3);
  stats_.GetStreamDelay(3, &max, &min, &avg);
  EXPECT_EQ(min, -1);
  EXPECT_EQ(avg, 0);
}

}  // namespace
}  // namespace rtcore_qos
