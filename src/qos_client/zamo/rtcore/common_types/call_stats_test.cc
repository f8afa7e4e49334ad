/*
 * Drives the once-a-second RTT reduction by hand with a simulated clock, so report ages and
 * process intervals are exact to the millisecond. The fixture holds the clock, the statistics and
 * an observer that records what each round delivers. Tests feed reports, advance the clock, call
 * Process and compare the recorded pairs with the value the RTCP interface answers. The last test
 * puts the proxy in front of real statistics.
 */
#include "qos_client/zamo/rtcore/common_types/call_stats.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

class RecordingObserver : public CallStatsObserver {
 public:
  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override {
    updates.emplace_back(avg_rtt_ms, max_rtt_ms);
  }
  std::vector<std::pair<int64_t, int64_t>> updates;  // (average, maximum)
};

class CallStatsTest : public ::testing::Test {
 protected:
  // One process interval later, then Process.
  void NextRound() {
    clock_.AdvanceTimeMilliseconds(CallStats::kProcessIntervalMs);
    EXPECT_LE(stats_.TimeUntilNextProcess(), 0);
    stats_.Process();
  }

  // Declared before stats_, which takes its address at construction; members are destroyed in
  // reverse order, so the clock also outlives the statistics.
  rtcore::SimulatedClock clock_{10000000};
  CallStats stats_{&clock_};
  RecordingObserver observer_;
};

TEST_F(CallStatsTest, ReportsMaximumAndSmoothedAverageOfRecentReports) {
  stats_.RegisterStatsObserver(&observer_);
  RtcpRttStats* rtt_stats = stats_.rtcp_rtt_stats();
  EXPECT_EQ(rtt_stats->LastProcessedRtt(), -1);
  clock_.AdvanceTimeMilliseconds(600);
  rtt_stats->OnRttUpdate(100);
  rtt_stats->OnRttUpdate(300);
  clock_.AdvanceTimeMilliseconds(399);
  stats_.Process();  // 999 ms after construction: nothing
  EXPECT_TRUE(observer_.updates.empty());
  // Completes the 1000 ms interval. Both reports are 400 ms old, so the average is (100 + 300) / 2
  // = 200 with no earlier average to smooth against, and the maximum is 300.
  clock_.AdvanceTimeMilliseconds(1);
  stats_.Process();
  ASSERT_EQ(observer_.updates.size(), 1u);
  EXPECT_EQ(observer_.updates[0], std::make_pair(int64_t{200}, int64_t{300}));
  EXPECT_EQ(rtt_stats->LastProcessedRtt(), 200);

  // The same reports, 1400 ms old: 200 x 0.7 + 200 x 0.3.
  NextRound();
  ASSERT_EQ(observer_.updates.size(), 2u);
  EXPECT_EQ(observer_.updates[1], std::make_pair(int64_t{200}, int64_t{300}));

  // The first two expired; 1000 alone: 200 x 0.7 + 1000 x 0.3 = 440.
  rtt_stats->OnRttUpdate(1000);
  // The new report is 1000 ms old in this round, the first two are 2400 ms old and past the 1500
  // ms window.
  NextRound();
  ASSERT_EQ(observer_.updates.size(), 3u);
  EXPECT_EQ(observer_.updates[2], std::make_pair(int64_t{440}, int64_t{1000}));
}

TEST_F(CallStatsTest, ReportsOlderThanTheWindowClearBothValuesWithoutObserverCalls) {
  stats_.RegisterStatsObserver(&observer_);
  clock_.AdvanceTimeMilliseconds(500);
  stats_.OnRttUpdate(100);
  clock_.AdvanceTimeMilliseconds(500);
  stats_.Process();
  ASSERT_EQ(observer_.updates.size(), 1u);
  NextRound();  // the report is exactly 1500 ms old: kept
  EXPECT_EQ(observer_.updates.size(), 2u);
  // Now the report is 2500 ms old. With nothing left to reduce, the observer count stays at 2 and
  // the average falls back to -1.
  NextRound();
  EXPECT_EQ(observer_.updates.size(), 2u);
  EXPECT_EQ(stats_.rtcp_rtt_stats()->LastProcessedRtt(), -1);
}

TEST_F(CallStatsTest, ProcessWaitsAWholeIntervalAndObserversRegisterOnce) {
  stats_.RegisterStatsObserver(&observer_);
  // The second registration has to be a no-op, otherwise the single round below would record two
  // updates.
  stats_.RegisterStatsObserver(&observer_);
  stats_.OnRttUpdate(50);
  clock_.AdvanceTimeMilliseconds(999);
  EXPECT_EQ(stats_.TimeUntilNextProcess(), 1);
  stats_.Process();
  EXPECT_TRUE(observer_.updates.empty());
  clock_.AdvanceTimeMilliseconds(1);
  stats_.Process();
  EXPECT_EQ(observer_.updates.size(), 1u);  // one entry for the observer
  stats_.DeregisterStatsObserver(&observer_);
  NextRound();
  EXPECT_EQ(observer_.updates.size(), 1u);
}

TEST(RtcpRttStatsProxyTest, WithoutTargetIgnoresUpdatesAndAnswersZero) {
  RtcpRttStatsProxy proxy;
  proxy.OnRttUpdate(100);
  EXPECT_EQ(proxy.LastProcessedRtt(), 0);

  rtcore::SimulatedClock clock;
  CallStats stats(&clock);
  RtcpRttStatsProxy forwarding(stats.rtcp_rtt_stats());
  forwarding.OnRttUpdate(80);
  // A full interval must pass before Process reduces the report; a single report of 80 is its own
  // average.
  clock.AdvanceTimeMilliseconds(1000);
  stats.Process();
  EXPECT_EQ(forwarding.LastProcessedRtt(), 80);
}

}  // namespace
}  // namespace rtcore_qos
