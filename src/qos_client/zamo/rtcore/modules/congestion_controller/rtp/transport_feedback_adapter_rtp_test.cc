// The feedback adapter with its send-time history: flight accounting, the order of packet
// results, the reference-time wrap and the padding table.
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/transport_feedback_adapter_rtp.h"

#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0x1234;
// Each packet sent adds this many bytes, so the expected flights below are multiples of 100.
constexpr size_t kPayload = 100;

class TransportFeedbackAdapterRtpTest : public ::testing::Test {
 protected:
  // Makes the two send calls in the order the adapter needs. The 1 ms step afterwards gives each
  // packet its own send time, which settles the order of packets with equal arrival times. A
  // failed ASSERT here ends this helper, not the calling test.
  void Send(uint16_t id, uint16_t rtp_sequence_number = 0) {
    adapter_.AddPacket(kSsrc, id, kPayload, PacedPacketInfo());
    SentPacketInfo info;
    info.rtp_sequence_number = rtp_sequence_number;
    info.ssrc = kSsrc;
    info.packet_id = id;
    info.send_time_ms = clock_.NowMillis();
    ASSERT_TRUE(adapter_.ProcessSentPacket(info).has_value());
    clock_.AdvanceTimeMilliseconds(1);
  }

  // Feedback with reference time `base_us` for `received` (arrival offsets in ms).
  static rtcp::TransportFeedback Feedback(uint16_t base, int64_t base_us,
                                          const std::vector<std::pair<uint16_t, int64_t>>& received) {
    rtcp::TransportFeedback feedback;
    feedback.SetBase(base, base_us);
    for (const auto& [number, offset_ms] : received) {
      // Arrival times are absolute on the receiver's clock, so the offset is added to the base, in
      // microseconds.
      EXPECT_TRUE(feedback.AddReceivedPacket(number, base_us + offset_ms * 1000));
    }
    return feedback;
  }

  // Declared before the adapter, which keeps a pointer to it, so it is also destroyed after it. It
  // starts above zero because a padding entry with time 0 counts as unused.
  rtcore::SimulatedClock clock_{5000000};
  TransportFeedbackAdapterRtp adapter_{&clock_};
};

TEST_F(TransportFeedbackAdapterRtpTest, GapsLeaveTheFlightAndLostPacketsComeFirst) {
  for (uint16_t id = 10; id <= 13; ++id) Send(id);
  EXPECT_EQ(adapter_.GetOutstandingData().bytes(), 4 * static_cast<int64_t>(kPayload));

  // 10 arrives at 0 ms and 13 at 2 ms; 11 and 12 lie in the gap and get records without an arrival
  // time.
  const auto result = adapter_.ProcessTransportFeedback(Feedback(10, 64000, {{10, 0}, {13, 2}}));
  ASSERT_TRUE(result.has_value());
  // 11 and 12 were passed over: still in the history, but no longer in flight.
  EXPECT_EQ(adapter_.GetOutstandingData().bytes(), 0);
  // The flight from before the feedback: all 400 bytes, although nothing is outstanding by now.
  EXPECT_EQ(result->prior_in_flight.bytes(), 4 * static_cast<int64_t>(kPayload));

  std::vector<uint16_t> records;
  for (const PacketFeedback& record : adapter_.GetTransportFeedbackVector()) {
    records.push_back(record.sequence_number);
  }
  // The stored records keep number order, unlike the sorted results checked next.
  EXPECT_EQ(records, (std::vector<uint16_t>{10, 11, 12, 13}));

  ASSERT_EQ(result->packet_feedbacks.size(), 4u);
  std::vector<int64_t> order;
  for (const PacketResult& packet : result->packet_feedbacks) {
    order.push_back(packet.sent_packet.sequence_number);
  }
  // Lost packets sort first by their negative arrival time, and 11 goes before 12 because it was
  // sent 1 ms earlier.
  EXPECT_EQ(order, (std::vector<int64_t>{11, 12, 10, 13}));
  EXPECT_TRUE(result->packet_feedbacks[0].receive_time.IsPlusInfinity());
  // Compared as a difference, since absolute receive times depend on the local time of the first
  // feedback.
  EXPECT_EQ(result->packet_feedbacks[3].receive_time - result->packet_feedbacks[2].receive_time,
            TimeDelta::Millis(2));

  // The missing two are reported later; they were kept.
  const auto late = adapter_.ProcessTransportFeedback(Feedback(11, 128000, {{11, 0}, {12, 1}}));
  ASSERT_TRUE(late.has_value());
  ASSERT_EQ(late->packet_feedbacks.size(), 2u);
  // Had the first feedback dropped 11 and 12 from the history, they would show up here as arrivals
  // without a send time.
  EXPECT_TRUE(late->sendless_arrival_times.empty());
}

TEST_F(TransportFeedbackAdapterRtpTest, UnknownPacketsOnlyGiveSendlessArrivalTimes) {
  // 500 was never sent, so the lookup fails. The feedback still gives a result, because it does
  // list a packet.
  const auto result = adapter_.ProcessTransportFeedback(Feedback(500, 64000, {{500, 0}}));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->packet_feedbacks.empty());
  EXPECT_EQ(result->sendless_arrival_times.size(), 1u);
}

TEST_F(TransportFeedbackAdapterRtpTest, ReferenceTimeWrapKeepsArrivalTimesContinuous) {
  Send(1);
  Send(2);
  const int64_t wrap = rtcp::TransportFeedback::kTimeWrapPeriodUs;
  // One 64 ms tick before the wrap; the next feedback's reference time of 0 is thus 64 ms later,
  // not a whole period earlier.
  const auto first = adapter_.ProcessTransportFeedback(Feedback(1, wrap - 64000, {{1, 0}}));
  const auto second = adapter_.ProcessTransportFeedback(Feedback(2, 0, {{2, 0}}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->packet_feedbacks[0].receive_time - first->packet_feedbacks[0].receive_time,
            TimeDelta::Millis(64));
}

TEST_F(TransportFeedbackAdapterRtpTest, PaddingTableNamesTheRtpPacketsWhenEnabled) {
  {
    // Restores the old value at the end of the block, so packet 2006 below is sent and looked up
    // with the mode off.
    ScopedSwitch<int32_t> on(&QivGlobalConfig::qos_config.enable_padding_opt_mode, 1);
    Send(5, 700);
    Send(6, 701);
    const auto result = adapter_.ProcessTransportFeedback(Feedback(5, 64000, {{5, 0}, {6, 1}}));
    ASSERT_TRUE(result && result->packet_feedbacks.size() == 2u);
    EXPECT_EQ(result->packet_feedbacks[0].sent_packet.rtp_sequence_number, 700);
    EXPECT_EQ(result->packet_feedbacks[1].sent_packet.ssrc, kSsrc);
    // 2005 takes the entry of 5.
    for (uint16_t id = 7; id <= 2005; ++id) Send(id, id);
    // 2005 % 2000 is 5, so this reads the slot that held RTP number 700 before.
    const auto again = adapter_.ProcessTransportFeedback(Feedback(2005, 128000, {{2005, 0}}));
    ASSERT_TRUE(again && again->packet_feedbacks.size() == 1u);
    EXPECT_EQ(again->packet_feedbacks[0].sent_packet.rtp_sequence_number, 2005);
  }
  Send(2006, 42);
  // With the mode off, slot 6 still holds an older packet's entry, but the lookup stops before
  // reading it and the fields stay 0.
  const auto off = adapter_.ProcessTransportFeedback(Feedback(2006, 192000, {{2006, 0}}));
  ASSERT_TRUE(off && off->packet_feedbacks.size() == 1u);
  EXPECT_EQ(off->packet_feedbacks[0].sent_packet.rtp_sequence_number, 0);
  EXPECT_EQ(off->packet_feedbacks[0].sent_packet.ssrc, 0u);
}

TEST_F(TransportFeedbackAdapterRtpTest, PacketsAgeOutOfTheHistoryAndResetForgetsThem) {
  Send(1);
  // One millisecond more than the history window of 60000 ms.
  clock_.AdvanceTimeMilliseconds(60001);
  Send(2);  // ages out 1 and takes its bytes out of the flight
  EXPECT_EQ(adapter_.GetOutstandingData().bytes(), static_cast<int64_t>(kPayload));
  adapter_.Reset();
  EXPECT_EQ(adapter_.GetOutstandingData().bytes(), 0);
  // Packet 2 was in the history until the reset; now its arrival has no send time to go with it,
  // so there is a result without packet results.
  const auto result = adapter_.ProcessTransportFeedback(Feedback(2, 64000, {{2, 0}}));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->packet_feedbacks.empty());
}

}  // namespace
}  // namespace rtcore_qos
