/*
 * Checks the queue's order, its counts, the refusal of duplicates, layer drops and the memory of
 * dropped packets. The fixture builds packets stamped by a simulated clock, and most tests push a
 * few, act on the queue and then drain it to compare sequence numbers. Time moves only when a test
 * advances the clock or passes a later time itself.
 */
#include "qos_client/zamo/rtcore/modules/pacing/packet_queue.h"

#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"

namespace rtcore_qos {
namespace paced_sender {
namespace {

constexpr uint32_t kSsrc = 1234;

class PacketQueueTest : public ::testing::Test {
 protected:
  // The defaults describe a layer-0 video delta packet that is neither a resend nor LTR recovery,
  // so a test spells out only what matters to it. Each call takes the next enq_order, which makes
  // the order of the calls the final tie-break.
  Packet Make(uint16_t sequence_number, int priority = 3, bool retransmission = false,
              int64_t capture_time_ms = 100, int frame_type = 4, int tid = 0, bool ltr = false,
              uint64_t bytes = 1000) {
    Packet packet;
    packet.priority = priority;
    packet.ssrc = kSsrc;
    packet.sequence_number = sequence_number;
    packet.capture_time_ms = capture_time_ms;
    packet.enqueue_time_ms = clock_.NowMillis();
    packet.bytes = bytes;
    packet.retransmission = retransmission;
    packet.frame_type = frame_type;
    packet.tid = tid;
    packet.is_ltr_recovery = ltr;
    packet.enq_order = next_order_++;
    return packet;
  }

  std::vector<uint16_t> PopAll() {
    std::vector<uint16_t> order;
    while (!queue_.Empty()) {
      Packet* packet = queue_.BeginPop();
      order.push_back(packet->sequence_number);
      queue_.FinalizePop(packet);
    }
    return order;
  }

  // Declared before queue_, whose constructor already reads the clock.
  rtcore::SimulatedClock clock_{10000000};
  PacketQueue queue_{&clock_};
  uint64_t next_order_ = 0;
};

TEST_F(PacketQueueTest, OrdersByPriorityThenRetransmissionThenCaptureTimeThenEnqueueOrder) {
  queue_.Push(Make(1, 3, false, 100));
  queue_.Push(Make(2, 3, false, 50));
  queue_.Push(Make(3, 3, true, 200));
  queue_.Push(Make(4, 0, false, 300));
  queue_.Push(Make(5, 3, false, 50));
  // 4 has the most urgent priority and 3 is the only resend. 2 and 5 tie on capture time 50, so
  // the earlier enq_order decides, and 1 with capture time 100 comes last.
  EXPECT_EQ(PopAll(), (std::vector<uint16_t>{4, 3, 2, 5, 1}));
  EXPECT_EQ(queue_.bytes, 0);
  EXPECT_EQ(queue_.out_bytes, 5000);
  EXPECT_EQ(queue_.queue_time_sum_ms(), 0);
}

TEST_F(PacketQueueTest, CancelledPopStaysFirstAndCountsOnlyOnFinalize) {
  queue_.Push(Make(1));
  queue_.Push(Make(2, 3, false, 200));
  Packet* top = queue_.BeginPop();
  EXPECT_EQ(top->sequence_number, 1);
  queue_.CancelPop(top);
  EXPECT_EQ(queue_.out_bytes, 0);
  EXPECT_EQ(PopAll(), (std::vector<uint16_t>{1, 2}));
}

TEST_F(PacketQueueTest, QueueTimeSumGrowsWithPacketsAndEmptiesWithTheQueue) {
  queue_.Push(Make(1));
  queue_.Push(Make(2));
  clock_.AdvanceTimeMilliseconds(10);
  queue_.UpdateQueueTime(clock_.NowMillis());
  // Two packets waited 10 ms each; removing one below takes back its own 10.
  EXPECT_EQ(queue_.queue_time_sum_ms(), 20);
  Packet* packet = queue_.BeginPop();
  queue_.FinalizePop(packet);
  EXPECT_EQ(queue_.queue_time_sum_ms(), 10);
  PopAll();
  EXPECT_EQ(queue_.queue_time_sum_ms(), 0);
}

TEST_F(PacketQueueTest, NoDupRefusesASecondCopyWhileTheFirstWaits) {
  ScopedSwitch<bool> no_dup(&QivGlobalConfig::qos_config.enable_pace_sender_no_dup, true);
  queue_.Push(Make(7));
  queue_.Push(Make(7));
  EXPECT_EQ(queue_.SizeInPackets(), 1u);
  PopAll();
  // The number is free again once its packet has been finalized.
  queue_.Push(Make(7));
  EXPECT_EQ(queue_.SizeInPackets(), 1u);
}

TEST_F(PacketQueueTest, NoDupAcceptsCopiesOfOneAudioResendOnly) {
  ScopedSwitch<bool> no_dup(&QivGlobalConfig::qos_config.enable_pace_sender_no_dup, true);
  // Only an audio frame type together with the resend flag leads to the set that counts copies.
  Packet first = Make(9, 2, true, 100, 1);
  first.resend_no = 1;
  Packet copy = first;
  copy.enq_order = next_order_++;
  Packet other = first;
  other.resend_no = 2;
  queue_.Push(first);
  queue_.Push(copy);
  queue_.Push(other);
  EXPECT_EQ(queue_.SizeInPackets(), 2u);
  queue_.FinalizePop(queue_.BeginPop());
  queue_.Push(other);  // one copy still waits
  // The packet left here is the second copy, as resend 2 was refused again. At the last check the
  // size is also 1, but by then it is resend 2, accepted once both copies had gone.
  EXPECT_EQ(queue_.SizeInPackets(), 1u);
  queue_.FinalizePop(queue_.BeginPop());
  queue_.Push(other);
  EXPECT_EQ(queue_.SizeInPackets(), 1u);
}

TEST_F(PacketQueueTest, TidZeroDropKeepsKeyAndLtrPackets) {
  queue_.Push(Make(1, 3, false, 100, 3, 0));        // key
  queue_.Push(Make(2, 3, false, 101, 4, 0, true));  // LTR recovery
  queue_.Push(Make(3, 3, false, 102, 4, 0));        // droppable
  queue_.Push(Make(4, 3, false, 103, 4, 1));        // other layer
  queue_.DropTemporalLayer(0, clock_.NowMillis());
  EXPECT_EQ(PopAll(), (std::vector<uint16_t>{1, 2, 4}));
}

TEST_F(PacketQueueTest, TidOneDropRemovesExactlyLayerOneAndKeepsOrder) {
  queue_.Push(Make(1, 3, false, 100, 4, 1));
  queue_.Push(Make(2, 3, false, 101, 4, 0));
  queue_.Push(Make(3, 3, false, 102, 4, 1));
  queue_.Push(Make(4, 3, false, 99, 4, 2));
  // Layer 2's packet was captured first, at 99, so it leads what remains even though it was pushed
  // last.
  queue_.DropTemporalLayer(1, clock_.NowMillis());
  EXPECT_EQ(queue_.bytes, 2000);
  EXPECT_EQ(PopAll(), (std::vector<uint16_t>{4, 2}));
}

TEST_F(PacketQueueTest, DropMapFindsTheSamePacketOnlyAndForgetsIt) {
  queue_.Push(Make(5, 3, false, 100, 4, 2, false, 900));
  const int64_t drop_time = clock_.NowMillis();
  queue_.DropTemporalLayer(2, drop_time);
  EXPECT_TRUE(queue_.Empty());
  EXPECT_TRUE(queue_.IsInDropMap(4, kSsrc, 5, 900, drop_time));
  // Each of the next three lookups changes a single field: size, frame type, then sequence number.
  EXPECT_FALSE(queue_.IsInDropMap(4, kSsrc, 5, 901, drop_time));
  EXPECT_FALSE(queue_.IsInDropMap(3, kSsrc, 5, 900, drop_time));
  EXPECT_FALSE(queue_.IsInDropMap(4, kSsrc, 6, 900, drop_time));
  // 4001 ms exceeds both the cleanup interval and the 3000 ms age limit, so this lookup itself
  // triggers the cleanup that erases the entry.
  EXPECT_FALSE(queue_.IsInDropMap(4, kSsrc, 5, 900, drop_time + 4001));
}

TEST_F(PacketQueueTest, DropMapWithAnEleventhSsrcIsEmptiedAtTheNextCleanup) {
  const int64_t now = clock_.NowMillis();
  for (uint32_t ssrc = 1; ssrc <= 11; ++ssrc) {
    Packet packet = Make(1, 3, false, 100, 4, 2);
    packet.ssrc = ssrc;
    queue_.Push(packet);
  }
  // All eleven drops carry the same time, so at most the first can trigger a cleanup, when the map
  // holds one SSRC. The limit of ten is therefore passed unnoticed.
  queue_.DropTemporalLayer(2, now);
  EXPECT_TRUE(queue_.IsInDropMap(4, 11, 1, 1000, now));
  // At 1001 ms the entries are well short of the age limit, so it is the number of SSRCs that
  // empties the map.
  EXPECT_FALSE(queue_.IsInDropMap(4, 11, 1, 1000, now + 1001));
  EXPECT_FALSE(queue_.IsInDropMap(4, 1, 1, 1000, now + 1001));
}

}  // namespace
}  // namespace paced_sender
}  // namespace rtcore_qos
