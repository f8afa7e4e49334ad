/*
 * Drives NackModule packet by packet on a simulated clock and checks which numbers it requests,
 * when it repeats them and when it turns to a key frame or recovery request. The fixture is itself
 * the sender and the key frame requester, so the module's calls end up in its counters and
 * vectors. Several tests build a module per case, because the handling of a first packet happens
 * once per module. The clock is shared and keeps running from case to case.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/nack_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

// Both ends are included and the range may wrap. The cast matters for last = 65535, where last + 1
// would be the int 65536, a value s never reaches.
std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
  std::vector<uint16_t> out;
  for (uint16_t s = first; s != static_cast<uint16_t>(last + 1); ++s) out.push_back(s);
  return out;
}

class NackModuleTest : public ::testing::Test, public NackSender, public KeyFrameRequestSender {
 protected:
  // Appends across calls, so tests clear sent_ before the step they want to look at.
  void SendNack(const std::vector<uint16_t>& seqs) override {
    sent_.insert(sent_.end(), seqs.begin(), seqs.end());
  }
  void RequestKeyFrame() override { ++keyframe_requests_; }
  void GetLtrRecoveryInfo(LtrRecoveryInfo* info) override {
    // Wider than 16 bits on purpose: the recovery word may carry just the low part, 0x2345.
    info->idr_number = 0x12345;
    info->last_correct_frame_number = -1;
  }
  bool IsLtrEnabled() override { return ltr_enabled_; }
  void SendLtrRecoveryRequest(uint64_t rpsi) override { ltr_requests_.push_back(rpsi); }

  // The timeout and the optimisation flag are process-wide and would otherwise carry over into
  // later tests.
  void TearDown() override {
    NackModule::SetNackTimeoutMsForTest(500);
    QivGlobalConfig::qos_config.enable_down_nack_optimize_.store(false);
  }

  // A negative start_offset leaves the packet without frame offsets.
  static VCMReceivedPacket Received(uint16_t seq, bool first = false,
                                    int frame_type = kVideoFrameDelta, int start_offset = -1) {
    VCMReceivedPacket packet;
    packet.seqNum = seq;
    packet.frameType = frame_type;
    packet.is_first_packet_in_frame = first;
    if (start_offset >= 0) {
      packet.video_header.h264.frame_offset_present = true;
      packet.video_header.h264.start_offset = static_cast<uint8_t>(start_offset);
    }
    return packet;
  }
  int Packet(uint16_t seq, bool first = false, int frame_type = kVideoFrameDelta,
             int start_offset = -1) {
    return nack_.OnReceivedPacket(Received(seq, first, frame_type, start_offset));
  }

  // Given in microseconds, so time starts at 1000 ms.
  rtcore::SimulatedClock clock_{1000 * 1000};
  int32_t interval_setting_ = -1;
  NackModule nack_{&clock_, this, this, &interval_setting_};
  std::vector<uint16_t> sent_;
  int keyframe_requests_ = 0;
  bool ltr_enabled_ = false;
  std::vector<uint64_t> ltr_requests_;
};

TEST_F(NackModuleTest, FirstPacketRequestsWhatPrecedesItsFrame) {
  struct Case {
    const char* name;
    bool first;
    int frame_type;
    int start_offset;
    std::vector<uint16_t> expected;
  };
  // With packet 100, the key frame case goes back by its offset to 98, the delta case by 2 + 8 to
  // 90, and the case without offsets by 8 to 92.
  const Case cases[] = {
      {"key frame start", true, kVideoFrameKey, 0, {}},
      {"third packet of a key frame", false, kVideoFrameKey, 2, Range(98, 99)},
      {"third packet of a delta frame", false, kVideoFrameDelta, 2, Range(90, 99)},
      {"no offsets", false, kVideoFrameDelta, -1, Range(92, 99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NackModule nack(&clock_, this, this, &interval_setting_);
    VCMReceivedPacket packet;
    packet.seqNum = 100;
    packet.frameType = c.frame_type;
    packet.is_first_packet_in_frame = c.first;
    packet.video_header.h264.frame_offset_present = c.start_offset >= 0;
    // The field is unsigned, so -1 is stored as 0; frame_offset_present being false keeps it from
    // being used.
    packet.video_header.h264.start_offset = static_cast<uint8_t>(std::max(c.start_offset, 0));
    sent_.clear();
    EXPECT_EQ(nack.OnReceivedPacket(packet), 0);
    EXPECT_EQ(sent_, c.expected);
  }
}

// 3 - 8 wraps to 65531, which leaves eight entries: 65531 to 65535 and 0 to 2.
TEST_F(NackModuleTest, FirstPacketWithoutOffsetsWrapsBelowZero) {
  Packet(3);
  EXPECT_EQ(nack_.NackListForTest(), Range(65531, 2));
}

TEST_F(NackModuleTest, NamesExactlyTheLostPacketsAndCountsRetriesOfLateOnes) {
  Packet(10, true, kVideoFrameKey);
  sent_.clear();
  Packet(11);
  Packet(14);
  Packet(15);
  Packet(20);
  // Packet 14 reveals 12 and 13, and packet 20 reveals 16 to 19. No number appears twice, as a
  // first request is not repeated by later packets.
  EXPECT_EQ(sent_, (std::vector<uint16_t>{12, 13, 16, 17, 18, 19}));
  EXPECT_EQ(Packet(20), 0);  // the newest again
  // Longer than the 50 ms resend interval that the initial RTT gives, so Process repeats the
  // requests.
  clock_.AdvanceTimeMilliseconds(60);
  sent_.clear();
  nack_.Process();
  EXPECT_EQ(sent_, (std::vector<uint16_t>{12, 13, 16, 17, 18, 19}));
  // Counts the request from Process but not the first one, which packet 14 triggered.
  EXPECT_EQ(Packet(13), 1);
  EXPECT_EQ(Packet(13), 0);  // no longer missing
  // Removes 12 and 16 and keeps 17 itself; 13 left the list when it arrived.
  nack_.ClearUpTo(17);
  EXPECT_EQ(nack_.NackListForTest(), (std::vector<uint16_t>{17, 18, 19}));
}

// The gap 1 to 1001 is one more than the 1000 entries allowed. Key frame 0 has no missing packet
// before it, so trimming cannot help.
TEST_F(NackModuleTest, OverflowWithoutAKeyFrameClearsTheListAndRequestsOne) {
  Packet(0, true, kVideoFrameKey);
  Packet(1002);
  EXPECT_TRUE(nack_.NackListForTest().empty());
  EXPECT_EQ(keyframe_requests_, 1);
}

// The list holds 50 + 299 + 99 + 99 = 547 entries before the last packet. Dropping those before
// key frame 100 leaves 497, and 497 + 799 is still over 1000. Dropping those before 500 leaves 99,
// and 898 fits, so no key frame is requested.
TEST_F(NackModuleTest, OverflowDropsEntriesBeforeTheOldestUsefulKeyFrame) {
  Packet(49, true, kVideoFrameKey);
  Packet(100, true, kVideoFrameKey);  // entries 50..99
  Packet(400);                        // entries 101..399
  Packet(500, true, kVideoFrameKey);  // entries 401..499
  Packet(600);                        // entries 501..599
  // 799 more would overflow: the entries before key frame 100 go first, then those before 500.
  Packet(1400);
  const std::vector<uint16_t> list = nack_.NackListForTest();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), 501);
  EXPECT_EQ(keyframe_requests_, 0);
}

// Time-triggered requests go on until the packet has been missing six seconds, whatever the
// interval between them.
TEST_F(NackModuleTest, AMissingPacketIsAskedForUntilItHasBeenMissingSixSeconds) {
  struct Case {
    int64_t rtt_ms;
    int32_t interval_setting;
  };
  for (const Case& c : {Case{30, -1}, Case{30, 46}, Case{600, -1}}) {
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt_ms << " setting " << c.interval_setting);
    interval_setting_ = c.interval_setting;
    NackModule nack(&clock_, this, this, &interval_setting_);
    nack.UpdateRtt(c.rtt_ms);
    nack.OnReceivedPacket(Received(1, true, kVideoFrameKey));
    nack.OnReceivedPacket(Received(3));
    const int64_t missing_since_ms = clock_.NowMillis();
    int64_t last_request_ms = -1;
    // Covers 8000 ms, well past the six seconds, so the entry has to be gone by the end. In steps
    // of 20 ms the 50 ms interval becomes 60 and the 25 ms one 40, hence the tolerance of one
    // longest interval, 100 ms.
    for (int i = 0; i < 400; ++i) {
      clock_.AdvanceTimeMilliseconds(20);
      sent_.clear();
      nack.Process();
      if (!sent_.empty()) last_request_ms = clock_.NowMillis() - missing_since_ms;
    }
    EXPECT_GE(last_request_ms, 6000 - 100);
    EXPECT_LE(last_request_ms, 6000 + 100);
    EXPECT_TRUE(nack.NackListForTest().empty());
  }
}

TEST_F(NackModuleTest, ResendIntervalFollowsTheRtt) {
  struct Case {
    int64_t rtt;
    int32_t setting;
    int64_t interval;
  };
  // A third of the RTT is 10, 10, 200 and 70 ms; the first three are moved to the floor of 50, the
  // lowered floor of 25 and the ceiling of 100.
  for (const Case& c :
       {Case{30, -1, 50}, Case{30, 46, 25}, Case{600, -1, 100}, Case{210, -1, 70}}) {
    SCOPED_TRACE(c.rtt);
    interval_setting_ = c.setting;
    NackModule nack(&clock_, this, this, &interval_setting_);
    nack.UpdateRtt(c.rtt);
    VCMReceivedPacket packet;
    packet.seqNum = 1;
    packet.frameType = kVideoFrameKey;
    packet.is_first_packet_in_frame = true;
    nack.OnReceivedPacket(packet);
    packet.seqNum = 3;
    packet.is_first_packet_in_frame = false;
    nack.OnReceivedPacket(packet);  // first request of 2 now
    sent_.clear();
    // One millisecond short must stay silent and the next must trigger, which pins the interval
    // exactly and shows that the limit itself counts as due.
    clock_.AdvanceTimeMilliseconds(c.interval - 1);
    nack.Process();
    EXPECT_TRUE(sent_.empty());
    clock_.AdvanceTimeMilliseconds(1);
    nack.Process();
    EXPECT_EQ(sent_, std::vector<uint16_t>{2});
  }
}

TEST_F(NackModuleTest, OldMissingPacketsAskForAKeyFrameOrAnLtrRecovery) {
  for (bool ltr : {false, true}) {
    SCOPED_TRACE(ltr);
    ltr_enabled_ = ltr;
    NackModule nack(&clock_, this, this, &interval_setting_);
    keyframe_requests_ = 0;
    ltr_requests_.clear();
    VCMReceivedPacket packet;
    packet.seqNum = 1;
    packet.frameType = kVideoFrameKey;
    packet.is_first_packet_in_frame = true;
    nack.OnReceivedPacket(packet);
    packet.is_first_packet_in_frame = false;
    packet.seqNum = 3;
    nack.OnReceivedPacket(packet);
    // The age must exceed the 500 ms timeout, so 501 is the smallest that triggers. The check runs
    // when packet 5 opens a new gap, not in Process.
    clock_.AdvanceTimeMilliseconds(501);
    packet.seqNum = 5;
    nack.OnReceivedPacket(packet);
    EXPECT_EQ(keyframe_requests_, ltr ? 0 : 1);
    if (ltr) {
      ASSERT_EQ(ltr_requests_.size(), 1u);
      // Bit 47, then the low 16 bits of 0x12345 shifted by 16, then 0xFFFF for a last correct
      // frame number of -1.
      EXPECT_EQ(ltr_requests_[0], (uint64_t{1} << 47) | (uint64_t{0x2345} << 16) | 0xFFFF);
    }
    // Asking for a recovery does not empty the list: 2 stays and 4 joins it.
    EXPECT_EQ(nack.NackListForTest(), (std::vector<uint16_t>{2, 4}));
  }
}

// 5 * 200 + 120 is 1120. An RTT of 100 is below the 120 ms threshold and leaves that value
// standing, and 400 would give 2120 but is capped at 1500.
TEST_F(NackModuleTest, OptimisedModeGrowsTheTimeoutWithTheRtt) {
  QivGlobalConfig::qos_config.enable_down_nack_optimize_.store(true);
  nack_.UpdateRtt(200);
  EXPECT_EQ(NackModule::NackTimeoutMs(), 1120);
  nack_.UpdateRtt(100);
  EXPECT_EQ(NackModule::NackTimeoutMs(), 1120);
  nack_.UpdateRtt(400);
  EXPECT_EQ(NackModule::NackTimeoutMs(), 1500);
}

TEST_F(NackModuleTest, ProcessKeepsATwentyMillisecondGrid) {
  ASSERT_EQ(clock_.NowMillis(), 1000);
  nack_.Process();
  EXPECT_EQ(nack_.TimeUntilNextProcess(), 20);
  clock_.AdvanceTimeMilliseconds(20);  // 1020
  nack_.Process();                     // next 1040
  // Seven milliseconds after the due time of 1040. The next run is due at 1060, not 1067, so
  // lateness does not shift the grid.
  clock_.AdvanceTimeMilliseconds(27);  // 1047, late
  nack_.Process();
  EXPECT_EQ(nack_.TimeUntilNextProcess(), 13);  // 1060
}

}  // namespace
}  // namespace rtcore_qos
