// Delivery samples: the 50 kbps floor under the feedback rate, the wait for a second feedback,
// the fast RTT extension's delay steps and the cap on packets awaiting feedback.
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/bandwidth_sampler.h"

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"

namespace rtcore_qos {
namespace {

Timestamp Ms(int64_t ms) { return Timestamp::Millis(ms); }
DataSize Bytes(int64_t bytes) { return DataSize::Bytes(bytes); }

TEST(BandwidthSamplerTest, BandwidthWaitsForTheSecondFeedbackThenFloorsAtFiftyKbps) {
  BandwidthSampler sampler;
  // An idle connection: the first send opens the interval.
  sampler.OnPacketSent(Ms(0), 1, Bytes(1000), Bytes(0));
  const BandwidthSample first = sampler.OnPacketAcknowledged(Ms(100), 1, Ms(100), Ms(100), true);
  EXPECT_EQ(first.raw_bandwidth.bps(), 0);  // no send interval and no round rate yet
  EXPECT_EQ(first.bandwidth.bps(), 0);      // one feedback gives no feedback rate

  // 100 bytes sent a second after the reference and received 20 ms after the first feedback:
  // ack rate 40 kbps, send rate 800 bps, while the feedback carried 1100 bytes in 20 ms.
  sampler.OnPacketSent(Ms(1000), 2, Bytes(100), Bytes(100));
  const BandwidthSample second =
      sampler.OnPacketAcknowledged(Ms(1100), 2, Ms(120), Ms(120), true);
  EXPECT_EQ(second.ack_rate.bps(), 40000);
  EXPECT_EQ(second.raw_bandwidth.bps(), 800);
  EXPECT_EQ(second.bandwidth.bps(), 50000);
  EXPECT_EQ(second.raw_rtt, TimeDelta::Millis(100));
}

TEST(BandwidthSamplerTest, DelayJumpsBuildTheFastRttExtensionBase) {
  BandwidthSampler sampler;
  sampler.ResetFastRttExt();
  sampler.OnPacketSent(Ms(0), 1, Bytes(500), Bytes(0));
  sampler.OnPacketSent(Ms(20), 2, Bytes(500), Bytes(500));
  sampler.OnPacketSent(Ms(40), 3, Bytes(500), Bytes(1000));
  sampler.OnPacketAcknowledged(Ms(500), 1, Ms(100), Ms(100), true);
  EXPECT_EQ(sampler.fast_rtt_ext_base(), TimeDelta::Zero());
  // Each packet arrives 150 ms later than its send spacing: the first jump counts 100 ms less.
  sampler.OnPacketAcknowledged(Ms(500), 2, Ms(270), Ms(270), true);
  EXPECT_EQ(sampler.fast_rtt_ext_base(), TimeDelta::Millis(50));
  EXPECT_EQ(sampler.fast_rtt_ext(), TimeDelta::Millis(50));
  sampler.OnPacketAcknowledged(Ms(500), 3, Ms(440), Ms(440), true);
  EXPECT_EQ(sampler.fast_rtt_ext_base(), TimeDelta::Millis(200));
}

TEST(BandwidthSamplerTest, TooManyPacketsWithoutFeedbackEmptyTheQueue) {
  rtcore::SimulatedClock clock;
  rtc::LogCaptureForTest log;
  BandwidthSampler sampler;
  for (int64_t n = 1; n <= 2001; ++n) sampler.OnPacketSent(Ms(n), n, Bytes(100), Bytes(100 * n));
  EXPECT_EQ(sampler.tracked_packets(), 2001u);
  EXPECT_TRUE(log.Matching("Too many packets without feedback").empty());
  sampler.OnPacketSent(Ms(2002), 2002, Bytes(100), Bytes(100));
  EXPECT_EQ(sampler.tracked_packets(), 0u);
  EXPECT_EQ(log.Matching("Too many packets without feedback and clear entries").size(), 1u);
  // The dropped packets yield empty samples.
  const BandwidthSample sample = sampler.OnPacketAcknowledged(Ms(3000), 5, Ms(3000), Ms(3000), true);
  EXPECT_EQ(sample.ack_rate.bps(), -1);
  // The queue starts again with the next packet.
  sampler.OnPacketSent(Ms(2003), 2003, Bytes(100), Bytes(100));
  EXPECT_EQ(sampler.tracked_packets(), 1u);
}

TEST(BandwidthSamplerTest, PacketsPassedOverCountAsUntrackedAndAgeOutWhenLost) {
  rtcore::SimulatedClock clock(10000000);
  BandwidthSampler sampler;
  for (int64_t n = 1; n <= 3; ++n) {
    sampler.OnPacketSent(Ms(n), n, Bytes(100), Bytes(100 * (n - 1)));
  }
  // The acknowledgement of 3 passes over 1 and 2: they stay (out-of-order option) as lost.
  sampler.OnPacketAcknowledged(Ms(50), 3, Ms(40), Ms(40), true);
  sampler.RemovePacketsBefore(3);
  EXPECT_EQ(sampler.tracked_packets(), 2u);
  // A late acknowledgement of 2 still yields a sample.
  EXPECT_NE(sampler.OnPacketAcknowledged(Ms(60), 2, Ms(45), Ms(45), true).ack_rate.bps(), -1);
  clock.AdvanceTimeMilliseconds(5000);
  sampler.RemoveObsoletePackets();
  EXPECT_EQ(sampler.tracked_packets(), 0u);
}

}  // namespace
}  // namespace rtcore_qos
