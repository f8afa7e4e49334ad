// The send-side congestion controller: bitrate settings, the network verdict, the feedback
// path, REMB and the serialisation of its entry points.
#include "qos_client/zamo/rtcore/modules/congestion_controller/send_side_congestion_controller_bbr.h"

#include <atomic>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/rate_limiter.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {

class RecordingNetworkObserver : public SendSideCongestionControllerObserver {
 public:
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t, uint8_t, bool, int64_t,
                        int64_t) override {
    targets.push_back(target_bitrate_bps);
  }
  std::vector<uint32_t> targets;
};

class CountingFeedbackObserver : public PacketFeedbackObserver {
 public:
  void OnPacketAdded(uint32_t, uint16_t) override { ++added; }
  void OnPacketFeedbackVector(const std::vector<PacketFeedback>&) override { ++vectors; }
  int added = 0;
  int vectors = 0;
};

// A 1000-byte packet of stream 0x1111 handed to the controller and sent at `now_ms`.
void AddAndSend(SendSideCongestionControllerBbr* controller, uint16_t id, int64_t now_ms) {
  controller->AddPacket(0x1111, id, 1000, PacedPacketInfo());
  SentPacketInfo info;
  info.packet_id = id;
  info.ssrc = 0x1111;
  info.send_time_ms = now_ms;
  controller->OnSentPacket(info);
}

class SendSideCongestionControllerBbrTest : public ::testing::Test {
 protected:
  void SendAndAcknowledge(uint16_t first, uint16_t count) {
    rtcp::TransportFeedback feedback;
    feedback.SetBase(first, 64000 * (1 + feedback_count_++));
    for (uint16_t i = 0; i < count; ++i) {
      const uint16_t id = static_cast<uint16_t>(first + i);
      AddAndSend(&controller_, id, clock_.NowMillis());
      clock_.AdvanceTimeMilliseconds(2);
      ASSERT_TRUE(feedback.AddReceivedPacket(id, feedback.GetBaseTimeUs() + i * 2000));
    }
    clock_.AdvanceTimeMilliseconds(30);
    controller_.OnTransportFeedback(feedback);
  }

  rtcore::SimulatedClock clock_{10000000};
  EngineConfig shared_;
  PacketRouter router_{&shared_, &clock_};
  SendSideCongestionControllerBbr controller_{&clock_, nullptr, &router_, 1000000,
                                              50000,   5000000, &shared_, 4};
  RecordingNetworkObserver observer_;
  int feedback_count_ = 0;
};

TEST_F(SendSideCongestionControllerBbrTest, ObserverCreatesTheControllersOnce) {
  EXPECT_EQ(controller_.TimeUntilNextProcess(), 50);
  uint32_t bandwidth = 0;
  EXPECT_FALSE(controller_.AvailableBandwidth(&bandwidth));
  controller_.RegisterNetworkObserver(&observer_);
  RecordingNetworkObserver other;
  controller_.RegisterNetworkObserver(&other);  // ignored
  controller_.SetBweBitrates(30000, 500000, 3000000);
  EXPECT_FALSE(observer_.targets.empty());
  EXPECT_TRUE(other.targets.empty());
  // A deregistered observer hears nothing more; the next one registered gets the reports.
  controller_.DeRegisterNetworkObserver();
  const size_t reports = observer_.targets.size();
  clock_.AdvanceTimeMilliseconds(100);
  controller_.SetBweBitrates(30000, 500000, 3000000);
  EXPECT_EQ(observer_.targets.size(), reports);
  controller_.RegisterNetworkObserver(&other);
  clock_.AdvanceTimeMilliseconds(100);
  controller_.SetBweBitrates(30000, 500000, 3000000);
  EXPECT_FALSE(other.targets.empty());
}

TEST_F(SendSideCongestionControllerBbrTest, BweBitratesGiveTheFixedStartUnlessOneIsMinusOne) {
  controller_.RegisterNetworkObserver(&observer_);
  controller_.SetBweBitrates(30000, -1, 3000000);
  controller_.SetBweBitrates(30000, 500000, -1);
  EXPECT_TRUE(observer_.targets.empty());
  EXPECT_FALSE(controller_.LastTransferRate().has_value());
  controller_.SetBweBitrates(30000, 500000, 3000000);
  ASSERT_TRUE(controller_.LastTransferRate().has_value());
  EXPECT_EQ(controller_.LastTransferRate()->target_rate.bps(), 800000);
  ASSERT_FALSE(observer_.targets.empty());
  EXPECT_EQ(observer_.targets.back(), 800000u);
  uint32_t bandwidth = 0;
  EXPECT_TRUE(controller_.AvailableBandwidth(&bandwidth));
  EXPECT_EQ(bandwidth, 800000u);
}

// Until a feedback shows the link delivering, the pacer goes no faster than the start rate
// (800 kbit/s, not 2.5 times the 1 Mbit/s asked for): its queue takes that long to leave.
TEST_F(SendSideCongestionControllerBbrTest, ThePacerKeepsToTheStartRateUntilDeliveryIsSeen) {
  PacedSender* pacer = controller_.GetPacer();
  for (uint16_t i = 0; i < 10; ++i) {
    pacer->InsertPacket(3, 0x2222, i, clock_.NowMillis(), 1000, false, 0, 4,
                        FrameLayerInfo{0, false}, false, true);
  }
  EXPECT_EQ(pacer->ExpectedQueueTimeMs(), 100);  // 80000 bits at 800 kbit/s
  SendAndAcknowledge(1, 10);
  EXPECT_EQ(pacer->ExpectedQueueTimeMs(), 32);  // at 2.5 Mbit/s
}

// Resends go through the controller's limiter (500 ms window): no more than the target allows,
// whatever the latest few feedbacks delivered. That sample runs far under a narrow link at its
// onset, and bounding the repairs by it held back the key frame the link had just dropped.
TEST(SendSideCongestionControllerBbrResendTest, ResendsAreBoundedByTheTarget) {
  const struct {
    const char* name;
    int32_t max_padding_bps;  // the video maximum is 1.2 times this, audio adds 165.4 kbit/s
    // Each: 30 packets of 1000 bytes sent and received this far apart, in three feedbacks.
    std::vector<int64_t> spacings_ms;
    int min_accepted;
    int max_accepted;
  } kCases[] = {
      {"the fixed start, nothing delivered", 921600, {}, 45, 51},           // 800 kbit/s
      {"2 Mbit/s delivered, then 320 kbit/s", 921600, {4, 4, 25}, 76, 80},  // 1.27 Mbit/s
      {"2 Mbit/s delivered, target at the limit", 200000, {4, 4}, 24, 26},  // 240 + 165.4 kbit/s
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rtcore::SimulatedClock clock(10000000);
    EngineConfig shared;
    PacketRouter router(&shared, &clock);
    SendSideCongestionControllerBbr controller(&clock, nullptr, &router, 1000000, 50000, 5000000,
                                               &shared, 4);
    // 1000-byte resends at one instant: how many the limiter lets through.
    auto accepted = [&controller] {
      int count = 0;
      rtcore::RateLimiter* limiter = controller.GetRetransmissionRateLimiter();
      for (int i = 0; i < 200; ++i) count += limiter->TryUseRate(1000) ? 1 : 0;
      return count;
    };
    EXPECT_EQ(accepted(), 200);  // no target yet
    clock.AdvanceTimeMilliseconds(1000);
    RecordingNetworkObserver observer;
    controller.RegisterNetworkObserver(&observer);
    controller.SetBweBitrates(30000, 500000, 3000000);
    ASSERT_EQ(controller.LastTransferRate()->target_rate.bps(), 800000);
    controller.SetAllocatedSendBitrateLimits(0, c.max_padding_bps);
    // The first feedback only gives the sampler its reference.
    uint16_t id = 1;
    int64_t receive_us = 64000 * 10;
    for (int64_t spacing_ms : c.spacings_ms) {
      for (int n = 0; n < 3; ++n) {
        rtcp::TransportFeedback feedback;
        feedback.SetBase(id, receive_us);
        for (int k = 0; k < 10; ++k, ++id, receive_us += spacing_ms * 1000) {
          AddAndSend(&controller, id, clock.NowMillis());
          ASSERT_TRUE(feedback.AddReceivedPacket(id, receive_us));
          clock.AdvanceTimeMilliseconds(spacing_ms);
        }
        controller.OnTransportFeedback(feedback);
      }
    }
    clock.AdvanceTimeMilliseconds(1000);  // the first round of resends has left the window
    const int count = accepted();
    EXPECT_GE(count, c.min_accepted);
    EXPECT_LE(count, c.max_accepted);
  }
}

TEST(SendSideCongestionControllerBbrHealthTest, PaddingBitrateSetsTheVerdictThreshold) {
  struct Case {
    int32_t padding_bps;  // -1: no limits allocated
    uint32_t bandwidth_bps;
    uint32_t rtt_ms;
    uint8_t loss;
    bool ok;
  };
  const Case cases[] = {
      {2000000, 1000000, 100, 0, true},  // capped at 1000000, not 1800000
      {2000000, 999999, 100, 0, false},
      {1000000, 900000, 100, 0, true},
      {1000000, 899999, 100, 0, false},
      {0, 0, 599, 49, true},  // padding 1: threshold 0, only RTT and loss decide
      {0, 0, 600, 0, false},
      {0, 0, 100, 50, false},
      {-1, 0, 5000, 100, false},  // never changed before the first limits
  };
  for (const Case& c : cases) {
    rtcore::SimulatedClock clock;
    EngineConfig shared;
    shared.network_ok = false;
    PacketRouter router(&shared, &clock);
    SendSideCongestionControllerBbr controller(&clock, nullptr, &router, 1000000, 50000, 5000000,
                                               &shared, 4);
    if (c.padding_bps >= 0) controller.SetAllocatedSendBitrateLimits(0, c.padding_bps);
    controller.CalculateNetworkIsOK(c.bandwidth_bps, c.loss, c.rtt_ms);
    EXPECT_EQ(shared.network_ok.load(), c.ok) << c.padding_bps << " " << c.bandwidth_bps;
    EXPECT_EQ(shared.g_twcc_rtt().load(), static_cast<int32_t>(c.rtt_ms));
    EXPECT_EQ(shared.g_twcc_loss_rate().load(), c.loss);
  }
}

TEST_F(SendSideCongestionControllerBbrTest, RepeatedFeedbackHasNoEffect) {
  CountingFeedbackObserver feedback_observer;
  controller_.RegisterPacketFeedbackObserver(&feedback_observer);
  controller_.RegisterPacketFeedbackObserver(&feedback_observer);  // kept once
  controller_.RegisterNetworkObserver(&observer_);
  SendAndAcknowledge(1, 10);
  EXPECT_EQ(feedback_observer.added, 10);
  EXPECT_EQ(feedback_observer.vectors, 1);
  const size_t reports = observer_.targets.size();
  EXPECT_GT(reports, 0u);

  rtcp::TransportFeedback repeat;
  repeat.SetBase(1, 64000);
  ASSERT_TRUE(repeat.AddReceivedPacket(1, 64000));
  controller_.OnTransportFeedback(repeat);
  EXPECT_EQ(feedback_observer.vectors, 1);
  EXPECT_EQ(observer_.targets.size(), reports);

  // The feedback statistics of the last handled feedback.
  int32_t origin = 0;
  uint64_t rtt = 0;
  controller_.GetFeedbackStatistics(&origin, nullptr, nullptr, nullptr, &rtt, nullptr, nullptr);
  EXPECT_GT(origin, 0);
  controller_.DeRegisterPacketFeedbackObserver(&feedback_observer);
}

TEST_F(SendSideCongestionControllerBbrTest, SentPacketRepeatsAreIgnoredByIdAndTime) {
  CountingFeedbackObserver feedback_observer;
  controller_.RegisterPacketFeedbackObserver(&feedback_observer);
  controller_.AddPacket(0x1111, 7, 1000, PacedPacketInfo());
  SentPacketInfo info;
  info.packet_id = 7;
  info.send_time_ms = clock_.NowMillis();
  controller_.OnSentPacket(info);
  EXPECT_EQ(controller_.GetPacer()->FirstSentPacketTimeMs(), -1);  // only the pacer sends
  info.packet_id = -1;
  controller_.OnSentPacket(info);  // no transport number: ignored
  controller_.DeRegisterPacketFeedbackObserver(&feedback_observer);
}

TEST_F(SendSideCongestionControllerBbrTest, RembIsKeptForSixtySeconds) {
  controller_.OnReceivedEstimatedBitrate(450000);
  clock_.AdvanceTimeMilliseconds(60000);
  EXPECT_EQ(controller_.GetRembBitrate(), 450000u);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_EQ(controller_.GetRembBitrate(), 0u);
}

TEST_F(SendSideCongestionControllerBbrTest,
       TwccNetInfoIsZeroWithoutControllerAndResetMarksHealthy) {
  int8_t loss = -1;
  int64_t rtt = -1;
  int64_t lost = -1;
  int64_t expected = -1;
  controller_.GetTwccNetInfo(&loss, &rtt, &lost, &expected);
  EXPECT_EQ(loss, 0);
  EXPECT_EQ(rtt + lost + expected, 0);
  controller_.RegisterNetworkObserver(&observer_);
  // The first feedback only gives the sampler its reference; the second gives RTT samples:
  // the last packet of each went out 2 ms before the 30 ms wait for its feedback.
  SendAndAcknowledge(1, 10);
  SendAndAcknowledge(11, 10);
  controller_.GetTwccNetInfo(&loss, &rtt, &lost, &expected);
  EXPECT_EQ(rtt, 32);
  EXPECT_EQ(controller_.GetTransportFeedbackVector().size(), 10u);
  shared_.network_ok = false;
  controller_.ResetNetworkState();
  EXPECT_TRUE(shared_.network_ok.load());
  EXPECT_TRUE(controller_.GetTransportFeedbackVector().empty());
}

// Every entry point that reaches BBR or the handler from other threads while feedback flows;
// ThreadSanitizer checks they are serialised.
TEST(SendSideCongestionControllerBbrThreadTest, EntryPointsFromOtherThreadsAreSerialised) {
  rtcore::SimulatedClock clock;
  EngineConfig shared;
  PacketRouter router(&shared, &clock);
  SendSideCongestionControllerBbr controller(&clock, nullptr, &router, 1000000, 50000, 5000000,
                                             &shared, 4);
  RecordingNetworkObserver observer;
  controller.RegisterNetworkObserver(&observer);
  std::atomic<bool> done{false};
  std::thread other([&] {
    int i = 0;
    while (!done.load()) {
      controller.Process();
      controller.SetBweBitrates(30000, 500000, 3000000);
      controller.SetAllocatedSendBitrateLimits(30000, 1000000 + i);
      controller.OnNetworkRouteChanged(NetworkRoute(), 500000, 30000, 2000000);
      controller.OnReceivedRtcpReceiverReport({RTCPReportBlock()}, 40, 1000 + i);
      controller.SetEngineMode(i % 20);
      if (i % 50 == 0) controller.ResetNetworkState();
      ++i;
    }
  });
  for (uint16_t id = 1; id < 400; ++id) {
    controller.AddPacket(1, id, 1000, PacedPacketInfo());
    SentPacketInfo info;
    info.packet_id = id;
    info.send_time_ms = id;
    controller.OnSentPacket(info);
    if (id % 10 == 0) {
      rtcp::TransportFeedback feedback;
      feedback.SetBase(static_cast<uint16_t>(id - 9), 64000 * id);
      for (uint16_t n = 0; n < 10; ++n) {
        feedback.AddReceivedPacket(static_cast<uint16_t>(id - 9 + n), 64000 * id + n * 1000);
      }
      controller.OnTransportFeedback(feedback);
    }
  }
  done = true;
  other.join();
  EXPECT_FALSE(observer.targets.empty());
}

}  // namespace
}  // namespace rtcore_qos
