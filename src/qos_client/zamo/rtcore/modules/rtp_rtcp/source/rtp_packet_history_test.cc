/*
 * Checks the packet history against a simulated clock, so ages, minimum resend gaps and log
 * intervals are exact to the millisecond. Each test enables storage, puts packets and then fetches
 * them in one of two ways. A fetch with a minimum time of 0 and no retransmit flag plays the
 * pacer's send, while one with a positive minimum and the flag plays a NACK answer. Since both
 * kinds of fetch change a packet's send times and counts, the order of calls and clock steps
 * within a test is part of what it checks.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_history.h"

#include <gtest/gtest.h>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtc_records/scoped_switch_for_test.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

class RtpPacketHistoryTest : public ::testing::Test {
 protected:
  RtpPacketHistoryTest() : clock_(123456000), history_(&clock_, &settings_) {
    settings_.nack_age_limit_ms = 1000;
    // A packet stored in the same millisecond as the last queue delete counts as cleaned, so
    // without this step a test's first packets could be refused for that reason.
    clock_.AdvanceTimeMilliseconds(1);  // past the construction time (last queue delete)
  }

  // No SSRC is set here, which is why the log line expected for an unready history reads ssrc=0.
  std::unique_ptr<RtpPacketToSend> Packet(uint16_t sn, size_t payload = 100) {
    auto packet = std::make_unique<RtpPacketToSend>(nullptr, 0);
    packet->SetSequenceNumber(sn);
    packet->AllocatePayload(payload);
    return packet;
  }

  // Declaration order matters: the history keeps pointers to the settings and the clock, so both
  // must be built before it and destroyed after it. Through that pointer a test can change a limit
  // or flag midway and the history sees it at once.
  SendStreamSettings settings_;
  rtcore::SimulatedClock clock_;
  RtpPacketHistory history_;
};

// Storing packet 600 in a full ring of 600 slots forces a choice. While packet 0 is unsent the
// ring grows by half to 900 and keeps both; when packet 0 was already sent, its slot is reused and
// the capacity stays 600.
TEST_F(RtpPacketHistoryTest, GrowsWhilePacketsWaitUnsent) {
  history_.SetStorePacketsStatus(true, 600);
  for (uint16_t sn = 0; sn < 601; ++sn)
    history_.PutRtpPacket(Packet(sn), kAllowRetransmission, false);
  EXPECT_EQ(history_.capacity(), 900u);
  EXPECT_NE(history_.GetPacketAndSetSendTime(0, 0, false), nullptr);
  EXPECT_NE(history_.GetPacketAndSetSendTime(600, 0, false), nullptr);

  RtpPacketHistory sent(&clock_, &settings_);
  sent.SetStorePacketsStatus(true, 600);
  for (uint16_t sn = 0; sn < 601; ++sn) sent.PutRtpPacket(Packet(sn), kAllowRetransmission, true);
  EXPECT_EQ(sent.capacity(), 600u);
  EXPECT_EQ(sent.GetPacketAndSetSendTime(0, 0, false), nullptr);
  EXPECT_NE(sent.GetPacketAndSetSendTime(600, 0, false), nullptr);

  history_.SetStorePacketsStatus(false, 0);
  EXPECT_FALSE(history_.StorePackets());
  rtc::LogCaptureForTest log;
  history_.PutRtpPacket(Packet(1), kAllowRetransmission, true);
  EXPECT_TRUE(log.Contains("rtp history not ready ssrc=0, seq=1"));
}

TEST_F(RtpPacketHistoryTest, APacketStoredInAReusedSlotIsNotHeldOffByTheOldOnesQueuedResend) {
  history_.SetStorePacketsStatus(true, 2);
  history_.PutRtpPacket(Packet(1), kAllowRetransmission, true);
  ASSERT_NE(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);
  history_.MarkResendQueued(1);
  // 20 ms is past the 10 ms minimum, so the refusal that follows can come only from the queued
  // mark.
  clock_.AdvanceTimeMilliseconds(20);
  EXPECT_EQ(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);  // its resend still waits
  history_.PutRtpPacket(Packet(2), kAllowRetransmission, true);
  history_.PutRtpPacket(Packet(3), kAllowRetransmission, true);  // takes packet 1's slot
  ASSERT_EQ(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);
  // The new packet gets its first answer at once, although it was stored as sent in this same
  // millisecond: the minimum time runs from an earlier resend, not from the first transmission.
  EXPECT_NE(history_.GetPacketAndSetSendTime(3, 10, true), nullptr);
}

// Both reasons apply to this packet, as its resend is marked queued and it was stored before the
// clean. The clean must win, because it emptied the queue that the mark refers to.
TEST_F(RtpPacketHistoryTest, AQueuedResendDroppedByACleanCountsAsCleanedNotTooSoon) {
  ScopedSwitch<int32_t> bbr(&QivGlobalConfig::qos_config.enable_bbr, 1);
  history_.SetStorePacketsStatus(true, 10);
  history_.PutRtpPacket(Packet(1), kAllowRetransmission, true);
  ASSERT_NE(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);
  history_.MarkResendQueued(1);
  clock_.AdvanceTimeMilliseconds(20);
  history_.SetLastQueueDeleteTime(clock_.NowMillis());
  EXPECT_EQ(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);
  const RtpPacketHistory::ResendRefusals r = history_.resend_refusals();
  EXPECT_EQ(r.queue_cleaned, 1u);
  EXPECT_EQ(r.too_soon, 0u);
}

TEST_F(RtpPacketHistoryTest, ThrottlesNackAnswersAndHonoursTheResendLimit) {
  history_.SetStorePacketsStatus(true, 10);
  history_.PutRtpPacket(Packet(5), kAllowRetransmission, true);
  history_.PutRtpPacket(Packet(6), kDontRetransmit, true);
  ASSERT_NE(history_.GetPacketAndSetSendTime(5, 10, true), nullptr);
  clock_.AdvanceTimeMilliseconds(5);
  // Only 5 of the 10 ms have passed since the first answer; at 15 ms the next request succeeds.
  EXPECT_EQ(history_.GetPacketAndSetSendTime(5, 10, true), nullptr);
  clock_.AdvanceTimeMilliseconds(10);
  EXPECT_NE(history_.GetPacketAndSetSendTime(5, 10, true), nullptr);  // second request
  clock_.AdvanceTimeMilliseconds(20);
  EXPECT_NE(history_.GetPacketAndSetSendTime(5, 10, true), nullptr);  // no limit flag

  settings_.flags = SendStreamSettings::kResendLimitFlag;
  history_.PutRtpPacket(Packet(7), kAllowRetransmission, true);
  // With the limit flag set, two requests are answered and the third is refused. The 2 ms steps
  // exceed the 1 ms minimum, so throttling plays no part.
  EXPECT_NE(history_.GetPacketAndSetSendTime(7, 1, true), nullptr);
  clock_.AdvanceTimeMilliseconds(2);
  EXPECT_NE(history_.GetPacketAndSetSendTime(7, 1, true), nullptr);
  clock_.AdvanceTimeMilliseconds(2);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(history_.GetPacketAndSetSendTime(7, 1, true), nullptr);
  EXPECT_TRUE(log.Contains("nack: skip seq 7 for send_cnt:3"));

  EXPECT_EQ(history_.GetPacketAndSetSendTime(6, 10, true), nullptr);
  EXPECT_EQ(history_.GetPacketAndSetSendTime(99, 10, true), nullptr);
  clock_.AdvanceTimeMilliseconds(1001);
  EXPECT_EQ(history_.GetPacketAndSetSendTime(5, 10, true), nullptr);  // past the age limit
  EXPECT_FALSE(history_.TakeStaleNackFlag());  // stored when the stale mark was set
  // Packet 7 is 1005 ms old and has also used up its answers, yet the request still raises the
  // stale flag.
  EXPECT_EQ(history_.GetPacketAndSetSendTime(7, 10, true), nullptr);
  EXPECT_TRUE(history_.TakeStaleNackFlag());
  EXPECT_FALSE(history_.TakeStaleNackFlag());
}

// The delete time equals the store time, which pins the boundary: equal counts as older. The rule
// holds only with the BBR switch on, so the expectation follows the switch's current value.
TEST_F(RtpPacketHistoryTest, SkipsPacketsOlderThanTheLastQueueDelete) {
  history_.SetStorePacketsStatus(true, 10);
  history_.PutRtpPacket(Packet(1), kAllowRetransmission, true);
  history_.SetLastQueueDeleteTime(clock_.NowMillis());
  const bool bbr = QivGlobalConfig::qos_config.enable_bbr.load() != 0;
  EXPECT_EQ(history_.GetPacketAndSetSendTime(1, 10, true) == nullptr, bbr);
}

// A packet may wait long in the pacer's queue on a narrow link; a NACK for it is answered while
// it is young on the wire, whatever its time in the queue.
TEST_F(RtpPacketHistoryTest, NackAgeCountsFromTheFirstTransmission) {
  struct Case {
    int64_t queued_ms;      // stored, waiting in the pacer
    int64_t since_sent_ms;  // from its first transmission to the NACK
    bool answered;
  };
  // The limit is 1000 ms from the first transmission. The fourth case is 3400 ms old counted from
  // storing but 900 ms on the wire, so it is answered; the last is refused at 1001 ms.
  const Case cases[] = {
      {0, 999, true}, {0, 1001, false}, {800, 300, true}, {2500, 900, true}, {800, 1001, false},
  };
  history_.SetStorePacketsStatus(true, 100);
  uint16_t sn = 10;
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queued " << c.queued_ms << " ms, NACKed "
                                    << c.since_sent_ms << " ms after sending");
    history_.PutRtpPacket(Packet(++sn), kAllowRetransmission, false);
    clock_.AdvanceTimeMilliseconds(c.queued_ms);
    ASSERT_NE(history_.GetPacketAndSetSendTime(sn, 0, false), nullptr);  // the pacer's turn
    clock_.AdvanceTimeMilliseconds(c.since_sent_ms);
    EXPECT_EQ(history_.GetPacketAndSetSendTime(sn, 50, true) != nullptr, c.answered);
    // Refusal counts last for the history's life, so the check compares with a running total over
    // the cases.
    if (!c.answered) ++refused;
    EXPECT_EQ(history_.resend_refusals().too_old, refused);
  }
}

TEST_F(RtpPacketHistoryTest, CountsEachReasonANackIsRefused) {
  settings_.flags = SendStreamSettings::kResendLimitFlag;
  history_.SetStorePacketsStatus(true, 10);
  history_.PutRtpPacket(Packet(1), kAllowRetransmission, true);
  history_.PutRtpPacket(Packet(2), kDontRetransmit, true);
  clock_.AdvanceTimeMilliseconds(1);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(history_.GetPacketAndSetSendTime(99, 10, true), nullptr);
  EXPECT_EQ(history_.GetPacketAndSetSendTime(2, 10, true), nullptr);
  ASSERT_NE(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);
  EXPECT_EQ(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);  // too soon
  clock_.AdvanceTimeMilliseconds(11);
  ASSERT_NE(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);
  clock_.AdvanceTimeMilliseconds(11);
  EXPECT_EQ(history_.GetPacketAndSetSendTime(1, 10, true), nullptr);  // its third answer
  history_.NoteResendRateLimited();
  // Padding and the pacer's own sends are no NACK answers and count nothing.
  EXPECT_EQ(history_.GetPacketAndSetSendTime(98, 0, false), nullptr);

  const RtpPacketHistory::ResendRefusals r = history_.resend_refusals();
  EXPECT_EQ(r.not_stored, 1u);
  EXPECT_EQ(r.not_resendable, 1u);
  EXPECT_EQ(r.too_soon, 1u);
  EXPECT_EQ(r.over_limit, 1u);
  EXPECT_EQ(r.rate_limited, 1u);
  EXPECT_EQ(r.too_old, 0u);
  EXPECT_EQ(r.queue_cleaned, 0u);
  // The totals are logged, at most once per interval.
  EXPECT_EQ(log.Count("nack refusals:"), 1);
  clock_.AdvanceTimeMilliseconds(RtpPacketHistory::kRefusalLogIntervalMs);
  EXPECT_EQ(history_.GetPacketAndSetSendTime(97, 10, true), nullptr);
  // The new refusal is counted before the totals are logged, so not_stored already reads 2.
  EXPECT_EQ(log.Count("nack refusals:"), 2);
  EXPECT_TRUE(log.Contains("not_stored 2 too_soon 1 queue_cleaned 0 not_resendable 1 "
                           "over_limit 1 too_old 0 rate_limited 1"));
}

// The window is held between 500 and 1500 ms. At an age of 600 ms the packet is outside the lower
// bound but inside the upper one; at 1600 ms even a huge RTT cannot bring it back.
TEST_F(RtpPacketHistoryTest, PaddingWindowFollowsRtt) {
  history_.SetStorePacketsStatus(true, 10);
  history_.PutRtpPacket(Packet(1), kAllowRetransmission, true);
  history_.GetPacketAndSetSendTime(1, 0, false);
  std::vector<uint16_t> sns;
  clock_.AdvanceTimeMilliseconds(600);
  EXPECT_EQ(history_.GetBestMediaPaddingSN(&sns, 100, 100), -1);  // window 500
  EXPECT_EQ(history_.GetBestMediaPaddingSN(&sns, 100, 2000), 0);  // window 1500
  clock_.AdvanceTimeMilliseconds(1000);
  EXPECT_EQ(history_.GetBestMediaPaddingSN(&sns, 100, 100000), -1);
}

TEST_F(RtpPacketHistoryTest, MediaPaddingRepeatsRecentPacketsByRounds) {
  history_.SetStorePacketsStatus(true, 10);
  history_.PutRtpPacket(Packet(1, 1000), kAllowRetransmission, true);
  history_.PutRtpPacket(Packet(2, 1000), kAllowRetransmission, true);
  history_.PutRtpPacket(Packet(3, 1000), kAllowRetransmission, true);  // never sent by the pacer
  history_.GetPacketAndSetSendTime(1, 0, false);
  history_.GetPacketAndSetSendTime(2, 0, false);
  std::vector<uint16_t> sns;
  ASSERT_EQ(history_.GetBestMediaPaddingSN(&sns, 3000, 100), 0);
  // Selection runs from newest to oldest and starts over until the budget is met: 1000 bytes each
  // from 2, 1 and 2 again make 3000.
  EXPECT_EQ(sns, (std::vector<uint16_t>{2, 1, 2}));

  history_.OnPacketArrive({{0, 2, 0}});
  sns.clear();
  EXPECT_EQ(history_.GetBestMediaPaddingSN(&sns, 3000, 100), -1);  // 3 not sent, 2 arrived

  // Retransmission padding takes what was NACKed more often than it was padded.
  history_.GetPacketAndSetSendTime(1, 5, true);
  sns.clear();
  // Unlike media padding, this does not repeat a packet to fill the budget: one NACK answer earns
  // packet 1 one padding send, and success is returned with most of the 5000 bytes unused.
  ASSERT_EQ(history_.GetBestRetranPaddingSN(&sns, 5000, 100), 0);
  EXPECT_EQ(sns, (std::vector<uint16_t>{1}));
  sns.clear();
  EXPECT_EQ(history_.GetBestRetranPaddingSN(&sns, 5000, 100), -1);
}

TEST_F(RtpPacketHistoryTest, BestFittingPackets) {
  history_.SetStorePacketsStatus(true, 10);
  std::vector<std::unique_ptr<RtpPacketToSend>> out;
  EXPECT_EQ(history_.GetBestFittingPackets(2500, &out), -1);  // nothing stored
  clock_.AdvanceTimeMilliseconds(1001);  // the empty cache is kept for a second
  history_.PutRtpPacket(Packet(1, 500), kAllowRetransmission, true);
  history_.PutRtpPacket(Packet(2, 1000), kAllowRetransmission, true);
  history_.PutRtpPacket(Packet(3, 0), kAllowRetransmission, true);
  EXPECT_EQ(history_.GetBestFittingPackets(40, &out), -1);
  // Packet 2, the largest, is repeated until the budget is covered: two copies give 2000 payload
  // bytes, so a third is needed for 2500. The refused 40-byte request added nothing to the output.
  ASSERT_EQ(history_.GetBestFittingPackets(2500, &out), 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2]->SequenceNumber(), 2);

  EXPECT_EQ(history_.GetBestFittingPacket(49), nullptr);
  // Packet 1 is about 20 bytes away from 520, packet 2 about 480, so the smaller one wins.
  auto best = history_.GetBestFittingPacket(520);
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->SequenceNumber(), 1);
}

}  // namespace
}  // namespace rtcore_qos
