// The pacer's helpers: bitrate prober, interval budget and ALR detector.
#include <optional>

#include "common/rtcore/rtc_base/field_trial.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/pacing/alr_detector.h"
#include "qos_client/zamo/rtcore/modules/pacing/bitrate_prober.h"
#include "qos_client/zamo/rtcore/modules/pacing/interval_budget.h"

namespace rtcore_qos {
namespace {

TEST(BitrateProberTest, ClusterNeedsFifteenMillisecondsOfBytesAndFiveProbes) {
  BitrateProber prober(nullptr);
  prober.CreateProbeCluster(1000000, 0);
  EXPECT_FALSE(prober.IsProbing());
  prober.OnIncomingPacket(199);
  EXPECT_FALSE(prober.IsProbing());
  prober.OnIncomingPacket(200);  // the 250-byte minimum is capped at 200
  ASSERT_TRUE(prober.IsProbing());
  const PacedPacketInfo info = prober.CurrentCluster();
  EXPECT_EQ(info.send_bitrate_bps, 1000000);
  EXPECT_EQ(info.probe_cluster_id, 0);
  EXPECT_EQ(info.probe_cluster_min_bytes, 1875);
  EXPECT_EQ(info.probe_cluster_min_probes, 5);
  EXPECT_EQ(prober.RecommendedMinProbeSize(), 250);
  EXPECT_EQ(prober.TimeUntilNextProbe(0), 0);

  prober.ProbeSent(0, 1000);
  EXPECT_EQ(prober.TimeUntilNextProbe(0), 8);
  EXPECT_EQ(prober.TimeUntilNextProbe(10), 0);  // 2 ms late is still sent
  // Five probes and 1875 bytes complete the cluster.
  for (int64_t t : {8, 16, 24}) prober.ProbeSent(t, 300);
  EXPECT_TRUE(prober.IsProbing());
  prober.ProbeSent(30, 300);
  EXPECT_FALSE(prober.IsProbing());
}

TEST(BitrateProberTest, LateProbeRecreatesTheClusterAtMostThreeTimes) {
  BitrateProber prober(nullptr);
  prober.CreateProbeCluster(1000000, 0);
  int64_t now = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    prober.OnIncomingPacket(1000);
    ASSERT_TRUE(prober.IsProbing()) << attempt;
    prober.ProbeSent(now, 1000);
    now += 12;  // due at +8, 4 ms late
    EXPECT_EQ(prober.TimeUntilNextProbe(now), -1);
    EXPECT_FALSE(prober.IsProbing());
  }
  prober.OnIncomingPacket(1000);
  EXPECT_FALSE(prober.IsProbing());
}

TEST(BitrateProberTest, RefusesANonPositiveBitrate) {
  BitrateProber prober(nullptr);
  prober.CreateProbeCluster(0, 0);
  prober.CreateProbeCluster(-5, 0);
  prober.OnIncomingPacket(1000);
  EXPECT_FALSE(prober.IsProbing());
  EXPECT_EQ(prober.TimeUntilNextProbe(0), -1);
}

TEST(IntervalBudgetTest, HoldsAHundredMillisecondsEachWay) {
  IntervalBudget budget(800);
  EXPECT_EQ(budget.bytes_remaining(), 0u);
  budget.IncreaseBudget(20);
  EXPECT_EQ(budget.bytes_remaining(), 2000u);
  budget.IncreaseBudget(1000);
  EXPECT_EQ(budget.bytes_remaining(), 10000u);
  budget.UseBudget(15000);
  EXPECT_EQ(budget.bytes_remaining(), 0u);
  budget.UseBudget(15000);
  budget.IncreaseBudget(100);  // -10000 + 10000
  EXPECT_EQ(budget.bytes_remaining(), 0u);
  budget.IncreaseBudget(10);
  EXPECT_EQ(budget.bytes_remaining(), 1000u);
}

TEST(IntervalBudgetTest, LoweringTheRateScalesThePositiveRemainder) {
  IntervalBudget budget(1000);
  budget.IncreaseBudget(40);  // 5000 bytes
  budget.set_target_rate_kbps(500);
  EXPECT_EQ(budget.bytes_remaining(), 2500u);
}

// Bytes sent past the budget have left: a lower rate takes longer to earn them back, and only the
// floor of minus the new window limits what is owed.
TEST(IntervalBudgetTest, ADebtIsKeptWholeWhenTheRateChanges) {
  const struct {
    int from_kbps;
    int to_kbps;
    size_t debt;
    int64_t repaid_ms;  // the last millisecond at the new rate that leaves nothing to spend
    size_t next_ms_bytes;
  } kCases[] = {
      {224, 128, 1200, 75, 16},    // a gain cycle's step down: all 1200 bytes are owed
      {1000, 100, 12000, 100, 12},  // a cut: owed down to the new window of 1250 bytes
      {128, 224, 1200, 42, 4},     // a rise keeps the debt as it is
  };
  for (const auto& c : kCases) {
    IntervalBudget budget(c.from_kbps);
    budget.UseBudget(c.debt);
    budget.set_target_rate_kbps(c.to_kbps);
    budget.IncreaseBudget(c.repaid_ms);
    EXPECT_EQ(budget.bytes_remaining(), 0u) << c.from_kbps << " to " << c.to_kbps;
    budget.IncreaseBudget(1);
    EXPECT_EQ(budget.bytes_remaining(), c.next_ms_bytes) << c.from_kbps << " to " << c.to_kbps;
  }
}

TEST(AlrDetectorTest, StartsBelowSixtyPercentAndEndsOnlyAboveSeventy) {
  AlrDetector detector;
  detector.SetEstimatedBitrate(1000000);
  int64_t now = 0;
  // Sends at `kbps` for 600 ms in 10 ms steps.
  auto send_at = [&](int kbps) {
    for (int i = 0; i < 60; ++i, now += 10) detector.OnBytesSent(kbps * 10 / 8, now);
  };
  send_at(800);
  EXPECT_FALSE(detector.GetApplicationLimitedRegionStartTime());
  send_at(500);
  ASSERT_TRUE(detector.GetApplicationLimitedRegionStartTime());
  const int64_t start = *detector.GetApplicationLimitedRegionStartTime();
  send_at(650);
  EXPECT_EQ(detector.GetApplicationLimitedRegionStartTime(), start);
  send_at(750);
  EXPECT_FALSE(detector.GetApplicationLimitedRegionStartTime());
}

TEST(AlrDetectorTest, WithoutAnEstimateNothingChanges) {
  AlrDetector detector;
  for (int64_t now = 0; now < 1000; now += 10) detector.OnBytesSent(10, now);
  EXPECT_FALSE(detector.GetApplicationLimitedRegionStartTime());
}

TEST(AlrDetectorTest, TrialSetsThePercentagesOnlyWhenAllFourFieldsParse) {
  struct Case {
    const char* trials;
    int start;
    int end;
  } cases[] = {
      {"RtCore-ProbingScreenshareBwe/1.5-3000-50-80_Dogfood/", 50, 80},
      {"RtCore-ProbingScreenshareBwe/1.5-3000-50/", 60, 70},
      {"RtCore-ProbingScreenshareBwe/junk/", 60, 70},
      {"", 60, 70},
  };
  for (const Case& c : cases) {
    rtcore::trials::SetTrialsTextForTest(c.trials);
    AlrDetector detector;
    EXPECT_EQ(detector.alr_start_usage_percent(), c.start) << c.trials;
    EXPECT_EQ(detector.alr_end_usage_percent(), c.end) << c.trials;
  }
  rtcore::trials::SetTrialsTextForTest(nullptr);
}

}  // namespace
}  // namespace rtcore_qos
