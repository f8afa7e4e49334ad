// Network control units, RTT statistics and the loss-rate filter.
#include <functional>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/loss_rate_filter.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/network_types.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/rtt_stats.h"

namespace rtcore_qos {
namespace {

TEST(NetworkTypesTest, ArithmeticRoundsAsTheControllerExpects) {
  EXPECT_EQ((DataRate::Bps(1000) * 1.5).bps(), 1504);
  EXPECT_EQ((DataRate::Bps(1001) * 1.0).bps(), 1000);
  EXPECT_EQ((DataRate::Bps(1001) * int64_t{2}).bps(), 2000);
  EXPECT_EQ((DataRate::Bps(800000) * TimeDelta::Micros(100000)).bytes(), 10000);
  EXPECT_EQ((DataRate::Bps(8) * TimeDelta::Micros(1)).bytes(), 0);
  EXPECT_EQ((DataSize::Bytes(10000) / TimeDelta::Millis(100)).bps(), 800000);
  EXPECT_EQ((DataSize::Bytes(3) * 0.5).bytes(), 2);
  EXPECT_EQ((TimeDelta::Micros(3) * 0.5).us(), 2);
  EXPECT_EQ((TimeDelta::Micros(-3) * 0.5).us(), -2);
  // Positive times round to the nearest millisecond, while -1 us goes down to -1 ms instead of to
  // zero.
  EXPECT_EQ(TimeDelta::Micros(1499).ms(), 1);
  EXPECT_EQ(TimeDelta::Micros(1500).ms(), 2);
  EXPECT_EQ(TimeDelta::Micros(-1).ms(), -1);
  // Loss detection relies on this default: a packet whose receive time was never set reads as
  // lost.
  EXPECT_TRUE(Timestamp().IsPlusInfinity());
  EXPECT_EQ(Timestamp::PlusInfinity().us(), 9223372036854775807);
  PacerConfig pacer;
  pacer.data_window = DataSize::Bytes(12500);
  pacer.pad_window = DataSize::Bytes(1250);
  pacer.time_window = TimeDelta::Millis(100);
  // 12500 bytes are 100000 bits, which over 100 ms make 1 Mbps; the padding window is a tenth of
  // that.
  EXPECT_EQ(pacer.data_rate().bps(), 1000000);
  EXPECT_EQ(pacer.pad_rate().bps(), 100000);
  NetworkControlUpdate update;
  EXPECT_FALSE(update.congestion_window || update.pacer_config || update.target_rate);
  EXPECT_EQ(update.pacing_gain, 1.0);
}

// The middle packet keeps its default infinite receive time and is the lost one. The negative time
// of the third puts it in neither list, though it still counts among all packets.
TEST(NetworkTypesTest, FeedbackListsSplitLostAndReceived) {
  TransportPacketsFeedback feedback;
  feedback.packet_feedbacks.resize(3);
  feedback.packet_feedbacks[0].receive_time = Timestamp::Millis(5);
  feedback.packet_feedbacks[2].receive_time = Timestamp::Micros(-1);
  EXPECT_EQ(feedback.LostWithSendInfo().size(), 1u);
  EXPECT_EQ(feedback.ReceivedWithSendInfo().size(), 1u);
  EXPECT_EQ(feedback.PacketsWithFeedback().size(), 3u);
}

TEST(NetworkTypesTest, WindowedFilterTakesRates) {
  WindowedFilter<DataRate, std::greater<DataRate>, int64_t> max_bandwidth(10, DataRate::Zero(), 0);
  max_bandwidth.Update(DataRate::Kbps(500), 1);
  max_bandwidth.Update(DataRate::Kbps(300), 5);
  EXPECT_EQ(max_bandwidth.GetBest(), DataRate::Kbps(500));
  // At 12 the entry from 1 is 11 old and leaves the window of 10. The 300 kbps from 5 is still
  // inside and beats the new 200.
  max_bandwidth.Update(DataRate::Kbps(200), 12);
  EXPECT_EQ(max_bandwidth.GetBest(), DataRate::Kbps(300));
}

// The minimum uses the raw 100 ms, while the latest and smoothed values have the ack delay of 20
// taken off; the deviation starts at half of 80.
TEST(RttStatsTest, FirstSampleSetsSmoothedAndHalfDeviationThenSmooths) {
  RttStats stats;
  EXPECT_EQ(stats.initial_rtt(), TimeDelta::Millis(100));
  stats.UpdateRtt(TimeDelta::Millis(100), TimeDelta::Millis(20), Timestamp::Millis(1));
  EXPECT_EQ(stats.latest_rtt(), TimeDelta::Millis(80));
  EXPECT_EQ(stats.min_rtt(), TimeDelta::Millis(100));
  EXPECT_EQ(stats.smoothed_rtt(), TimeDelta::Millis(80));
  EXPECT_EQ(stats.mean_deviation(), TimeDelta::Millis(40));
  // An ack delay as large as the sample is not taken off.
  stats.UpdateRtt(TimeDelta::Millis(40), TimeDelta::Millis(50), Timestamp::Millis(2));
  EXPECT_EQ(stats.latest_rtt(), TimeDelta::Millis(40));
  EXPECT_EQ(stats.min_rtt(), TimeDelta::Millis(40));
  EXPECT_EQ(stats.previous_srtt(), TimeDelta::Millis(80));
  // Seven eighths of 80 plus an eighth of 40.
  EXPECT_EQ(stats.smoothed_rtt(), TimeDelta::Millis(75));    // 70 + 5
  // Three quarters of 40 plus a quarter of the distance between 40 and the old smoothed 80, so the
  // deviation must be computed before the smoothed value is replaced.
  EXPECT_EQ(stats.mean_deviation(), TimeDelta::Millis(40));  // 30 + 10
  stats.Reset();
  EXPECT_EQ(stats.smoothed_rtt(), TimeDelta::Zero());
}

TEST(RttStatsTest, IgnoresAZeroNegativeOrInfiniteSendDelta) {
  rtc::LogCaptureForTest log;
  RttStats stats;
  for (TimeDelta delta : {TimeDelta::Zero(), TimeDelta::Millis(-5), TimeDelta::PlusInfinity()}) {
    stats.UpdateRtt(delta, TimeDelta::Zero(), Timestamp::Millis(1));
  }
  // The rejected samples must leave the statistics untouched, and each one logs a line.
  EXPECT_EQ(stats.smoothed_rtt(), TimeDelta::Zero());
  EXPECT_EQ(stats.min_rtt(), TimeDelta::Zero());
  EXPECT_EQ(log.Count("Ignoring measured send_delta, because it's is either infinite, zero, or "
                      "negative.  send_delta = "),
            3);
}

// Arguments are the time, the packets expected and the packets lost. The rate is judged on totals
// gathered since its last change, not on single updates.
TEST(LossRateFilterTest, ChangesAtMostOnceASecondAndOnlyOverTwentyPackets) {
  LossRateFilter filter;
  // 19 expected packets, all lost, over 19 seconds: too few to judge.
  for (int64_t now = 0; now < 19000; now += 1000) filter.Update(now, 1, 1);
  EXPECT_EQ(filter.GetLossRate(), 0.0);
  // The twentieth expected packet makes the total large enough, so the 19 earlier losses now
  // count.
  filter.Update(19000, 1, 0);
  EXPECT_DOUBLE_EQ(filter.GetLossRate(), 19.0 / 20.0);
  EXPECT_EQ(filter.last_expected(), 20);
  EXPECT_EQ(filter.last_lost(), 19);
  filter.Update(19500, 20, 0);  // within the second
  EXPECT_DOUBLE_EQ(filter.GetLossRate(), 19.0 / 20.0);
  // A full second has passed since the change at 19000. The totals began anew there, so the two
  // later updates give 10 lost of 40.
  filter.Update(20000, 20, 10);  // the window holds both updates
  EXPECT_DOUBLE_EQ(filter.GetLossRate(), 0.25);
}

}  // namespace
}  // namespace rtcore_qos
