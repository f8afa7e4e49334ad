/*
 * Checks the loss figures, the settling time, the record limit, the arrival gaps and the key
 * table. RecvPacketStatis is given no clock, so the tests rely on SimulatedClock driving
 * rtc::MonotonicMillis. Records are added, time is moved past the settling limit, and
 * GetStatistics is read.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/recv_packet_statis.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

class RecvPacketStatisTest : public ::testing::Test {
 protected:
  // Mode 2 evaluates both the packet window and the key table.
  void SetUp() override { stats_.SetMode(2); }
  rtcore::SimulatedClock clock_;
  RecvPacketStatis stats_;
};

TEST_F(RecvPacketStatisTest, LossBeforeAndAfterEachRepair) {
  struct Case {
    uint32_t repair_kind;
    float after_retransmission;
    float after_fec;
  };
  for (const Case c : {Case{RecvPacketStatis::kRetransmission, 0.0f, 0.0f},
                       Case{RecvPacketStatis::kFecRestored, 0.1f, 0.0f}}) {
    // A new object per case: in a shared one the second round's 1 to 10 would be erased as already
    // evaluated.
    RecvPacketStatis stats;
    stats.SetMode(2);
    for (uint16_t n = 1; n <= 10; ++n) {
      if (n != 4) stats.AddPacket(n, RecvPacketStatis::kFirstTransmission);
    }
    stats.AddPacket(4, c.repair_kind);
    // One more than the limit, because a record aged exactly 3000 ms is still held back.
    clock_.AdvanceTimeMilliseconds(3001);
    RecvPacketStatisResult r;
    ASSERT_EQ(stats.GetStatistics(&r), 0);
    EXPECT_EQ(r.expected, 10);
    EXPECT_FLOAT_EQ(r.loss_before_repair, 0.1f);
    EXPECT_FLOAT_EQ(r.loss_after_retransmission, c.after_retransmission);
    EXPECT_FLOAT_EQ(r.loss_after_fec, c.after_fec);
    EXPECT_FLOAT_EQ(r.kind1_share, 0.9f);
    EXPECT_FLOAT_EQ(c.repair_kind == 2 ? r.kind2_share : r.kind4_share, 0.1f);
  }
}

TEST_F(RecvPacketStatisTest, OnlySettledRecordsAreEvaluatedAndLateOnesDropped) {
  for (uint16_t n = 40000; n < 40010; ++n) stats_.AddPacket(n, 1);
  clock_.AdvanceTimeMilliseconds(2);
  stats_.AddPacket(40010, 1);
  clock_.AdvanceTimeMilliseconds(2999);
  RecvPacketStatisResult r;
  ASSERT_EQ(stats_.GetStatistics(&r), 0);
  EXPECT_EQ(r.expected, 10);  // 40010 is 2999 ms old: next time

  // AddPacket accepts it as a new record; the next evaluation erases it before looking at its age.
  // That leaves 40010 alone in the window, hence 1 expected and no kind 2 share.
  stats_.AddPacket(40005, 2);  // late: already evaluated
  clock_.AdvanceTimeMilliseconds(3001);
  ASSERT_EQ(stats_.GetStatistics(&r), 0);
  EXPECT_EQ(r.expected, 1);
  EXPECT_FLOAT_EQ(r.kind2_share, 0.0f);
  EXPECT_EQ(stats_.GetStatistics(&r), -1);
}

TEST_F(RecvPacketStatisTest, StopsRecordingPastThreeThousandRecords) {
  // The limit is tested before inserting, so with 3000 held one more gets in.
  for (uint16_t n = 1; n <= 3001; ++n) stats_.AddPacket(n, 1);
  stats_.AddPacket(5000, 1);
  stats_.AddPacket(1, 2);  // also for a number already recorded
  clock_.AdvanceTimeMilliseconds(3001);
  RecvPacketStatisResult r;
  ASSERT_EQ(stats_.GetStatistics(&r), 0);
  // Had 5000 been recorded, the window would span 5000 numbers.
  EXPECT_EQ(r.expected, 3001);
  EXPECT_FLOAT_EQ(r.kind2_share, 0.0f);
}

TEST_F(RecvPacketStatisTest, GapsBetweenFirstArrivalsResetOnRead) {
  stats_.AddPacket(1, 1);
  clock_.AdvanceTimeMilliseconds(20);
  stats_.AddPacket(2, 1);
  clock_.AdvanceTimeMilliseconds(50);
  stats_.AddPacket(3, 2);  // not a first transmission
  // First transmissions arrive at 0, 20 and 70 ms, giving gaps of 20 and 50; the retransmission at
  // 70 ms neither makes a gap nor moves the reference time.
  stats_.AddPacket(4, 1);
  RecvPacketStatisResult r;
  EXPECT_EQ(stats_.GetStatistics(&r), -1);  // nothing settled yet
  EXPECT_EQ(r.largest_gap_ms, 50);
  EXPECT_EQ(r.smallest_gap_ms, 20);
  stats_.GetStatistics(&r);
  EXPECT_EQ(r.largest_gap_ms, 0);
  EXPECT_EQ(r.smallest_gap_ms, -1);
}

TEST_F(RecvPacketStatisTest, ValueTableLossInModeTwo) {
  for (uint16_t key : {65535, 0, 3}) stats_.SetPacketValue(key, 1);  // across the wrap
  RecvPacketStatisResult r;
  // Returns -1, as no packets were added, but the key table is evaluated before that and its
  // fields are filled.
  stats_.GetStatistics(&r);
  EXPECT_FLOAT_EQ(r.value_loss, 0.4f);  // span 5, keys 3
  EXPECT_EQ(r.value_count, 3);

  RecvPacketStatis audio;
  audio.SetMode(1);
  audio.SetPacketValue(5, 1);
  RecvPacketStatisResult untouched;
  audio.GetStatistics(&untouched);
  // Mode 1 skips the key table, so the field keeps its default.
  EXPECT_EQ(untouched.value_count, 0);
}

}  // namespace
}  // namespace rtcore_qos
