/*
 * Drives the object from ReceiveStatistics::Create() through its public interface, on a simulated
 * clock. The fixture registers one Recorder for both callbacks, Receive() feeds RTP packets of a
 * single SSRC, and Report() closes an interval, which also makes the RTCP callback fire. The
 * switch for real sequence numbers is a process-wide flag: the fixture holds it off, and the tests
 * of that mode turn it on for their own scope.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0x1234;
constexpr size_t kHeaderLength = 12;
// Includes the 12 header bytes, so each packet carries 100 bytes of payload.
constexpr size_t kPacketLength = 112;

// Sets the global flag for one scope and puts the earlier value back, so that no test leaks its
// mode into the next. Switches nest: one made in a test body is destroyed before the fixture's, so
// the values return in reverse order.
class RealSnSwitch {
 public:
  explicit RealSnSwitch(bool on) : saved_(Flag().exchange(on)) {}
  ~RealSnSwitch() { Flag().store(saved_); }

 private:
  static std::atomic<bool>& Flag() {
    return QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal;
  }
  const bool saved_;
};

class Recorder : public RtcpStatisticsCallback, public StreamDataCountersCallback {
 public:
  void StatisticsUpdated(const RtcpStatistics& s, uint32_t) override { rtcp.push_back(s); }
  void CNameChanged(const char*, uint32_t) override {}
  void DataCountersUpdated(const StreamDataCounters& c, uint32_t) override {
    // The counters are running totals, so the latest call replaces the former values, while
    // reports are appended so that tests can count them.
    packets = c.transmitted.packets;
    fec_packets = c.fec.packets;
  }
  std::vector<RtcpStatistics> rtcp;
  uint32_t packets = 0;
  uint32_t fec_packets = 0;
};

class ReceiveStatisticsTest : public ::testing::Test {
 protected:
  ReceiveStatisticsTest() {
    stats_->RegisterRtcpStatisticsCallback(&recorder_);
    stats_->RegisterRtpStatisticsCallback(&recorder_);
  }
  void Receive(uint16_t seq, uint32_t timestamp = 0, bool retransmitted = false) {
    RTPHeader header;
    header.ssrc = kSsrc;
    header.sequenceNumber = seq;
    header.timestamp = timestamp;
    header.headerLength = kHeaderLength;
    header.payload_type_frequency = 90000;
    stats_->IncomingPacket(header, kPacketLength, retransmitted);
  }
  // Needs an earlier Receive(), since GetStatistician returns null for an unknown SSRC. Passing
  // true starts a new interval, so two calls in a row do not cover the same packets.
  RtcpStatistics Report() {
    RtcpStatistics s;
    EXPECT_TRUE(stats_->GetStatistician(kSsrc)->GetStatistics(&s, true));
    return s;
  }

  // Declared first, so the flag is off before stats_ is created and restored after it is gone.
  // clock_ must also precede stats_, which is built with its address.
  RealSnSwitch real_sn_off_{false};
  rtcore::SimulatedClock clock_;
  std::unique_ptr<ReceiveStatistics> stats_ = ReceiveStatistics::Create(&clock_);
  Recorder recorder_;
};

TEST_F(ReceiveStatisticsTest, ReportBlockValues) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    uint8_t fraction;
    uint32_t cumulative;
    uint32_t ext_highest;
  };
  // In the wrap case the highest number is 1 after one wrap: 65536 + 1 = 65537. In the last case
  // 10 to 19 makes 10 expected numbers, of which 15 and 16 are missing; 2 of 10 on the 8-bit
  // fraction scale is 0.2 * 256, cut to 51.
  const Case cases[] = {
      {"reordered, nothing lost", {1, 2, 3, 5, 4, 6}, 0, 0, 6},
      {"wrap", {65534, 65535, 0, 1}, 0, 0, 65537},
      {"two of ten lost", {10, 11, 12, 13, 14, 17, 18, 19}, 51, 2, 19},
  };
  for (const Case& c : cases) {
    // Each case needs its own instance: the SSRC is the same, so the highest number and loss of
    // one case would carry over into the next.
    auto stats = ReceiveStatistics::Create(&clock_);
    for (uint16_t seq : c.seqs) {
      RTPHeader header;
      header.ssrc = kSsrc;
      header.sequenceNumber = seq;
      header.headerLength = kHeaderLength;
      stats->IncomingPacket(header, kPacketLength, false);
    }
    RtcpStatistics s;
    ASSERT_TRUE(stats->GetStatistician(kSsrc)->GetStatistics(&s, true)) << c.name;
    EXPECT_EQ(s.fraction_lost, c.fraction) << c.name;
    EXPECT_EQ(s.cumulative_lost, c.cumulative) << c.name;
    EXPECT_EQ(s.extended_highest_sequence_number, c.ext_highest) << c.name;
  }
}

TEST_F(ReceiveStatisticsTest, OutOfOrderAndRestart) {
  // Leaves 5 as the highest, so 4 is one behind, well within the default reordering limit of 50.
  for (uint16_t seq : {1, 2, 3, 5}) Receive(seq);
  StreamStatistician* s = stats_->GetStatistician(kSsrc);
  EXPECT_FALSE(s->IsPacketInOrder(4));
  Receive(4);  // late, not flagged: not a retransmission
  StreamDataCounters counters;
  s->GetReceiveStreamDataCounters(&counters);
  EXPECT_EQ(counters.transmitted.packets, 5u);
  EXPECT_EQ(counters.retransmitted.packets, 0u);
  // 5 * (112 - 12) = 500 bytes: the late packet counts as transmitted payload, and headers are
  // left out.
  EXPECT_EQ(counters.transmitted.payload_bytes, 5 * (kPacketLength - kHeaderLength));
  EXPECT_EQ(recorder_.packets, 5u);

  for (uint16_t seq = 6; seq <= 100; ++seq) Receive(seq);
  EXPECT_TRUE(s->IsPacketInOrder(40));   // 60 behind: the sender restarted
  EXPECT_FALSE(s->IsPacketInOrder(60));  // 40 behind: reordered
  stats_->SetMaxReorderingThreshold(30);
  EXPECT_TRUE(s->IsPacketInOrder(60));
}

TEST_F(ReceiveStatisticsTest, StoredReportWithoutReset) {
  Receive(1);
  RtcpStatistics s;
  StreamStatistician* statistician = stats_->GetStatistician(kSsrc);
  EXPECT_FALSE(statistician->GetStatistics(&s, false));
  // Together with packet 1 this delivers 1, 2, 4, 6, 8 and 10. Of ten expected numbers 3, 5, 7 and
  // 9 are missing, hence the loss of 4.
  for (uint16_t seq = 2; seq <= 10; seq += 2) Receive(seq);
  const RtcpStatistics reported = Report();
  ASSERT_TRUE(statistician->GetStatistics(&s, false));
  EXPECT_EQ(s.cumulative_lost, reported.cumulative_lost);
  EXPECT_EQ(s.cumulative_lost, 4u);
  // One entry, from Report(): reading the stored report does not call the callback again.
  ASSERT_EQ(recorder_.rtcp.size(), 1u);
  EXPECT_EQ(recorder_.rtcp[0].fraction_lost, reported.fraction_lost);
}

TEST_F(ReceiveStatisticsTest, JitterFollowsArrivalVariation) {
  for (int i = 0; i < 10; ++i) {
    // At 90000 Hz, 1800 timestamp units are 20 ms, exactly the clock step, so the transit time
    // does not vary and jitter stays 0.
    Receive(static_cast<uint16_t>(i), i * 1800);
    clock_.AdvanceTimeMilliseconds(20);
  }
  EXPECT_EQ(Report().jitter, 0u);
  clock_.AdvanceTimeMilliseconds(10);  // 10 ms late: 900 units
  Receive(10, 10 * 1800);
  // The estimate moves by a sixteenth of each deviation: from 0, a deviation of 900 gives 56.25.
  // The tolerance of 1 absorbs rounding.
  EXPECT_NEAR(Report().jitter, 900 / 16, 1);
}

TEST_F(ReceiveStatisticsTest, ActiveStatisticiansAndFec) {
  RTPHeader fec;
  fec.ssrc = 99;
  stats_->FecPacketReceived(fec, 50);  // unknown SSRC: ignored
  EXPECT_EQ(stats_->GetStatistician(99), nullptr);
  Receive(1);
  fec.ssrc = kSsrc;
  stats_->FecPacketReceived(fec, 50);
  EXPECT_EQ(recorder_.fec_packets, 1u);
  EXPECT_EQ(stats_->GetActiveStatisticians().size(), 1u);
  clock_.AdvanceTimeMilliseconds(7999);
  EXPECT_EQ(stats_->GetActiveStatisticians().size(), 1u);
  clock_.AdvanceTimeMilliseconds(2);
  EXPECT_TRUE(stats_->GetActiveStatisticians().empty());

  NullReceiveStatistics null;
  null.IncomingPacket(fec, 50, false);
  EXPECT_TRUE(null.GetActiveStatisticians().empty());
  EXPECT_EQ(null.GetStatistician(kSsrc), nullptr);
}

TEST_F(ReceiveStatisticsTest, RealSequenceNumberWindow) {
  RealSnSwitch on(true);
  // Creates the statistician that Report() asks for, and sets the standard highest number to 1,
  // which the callback check below expects.
  Receive(1);
  for (uint16_t sn = 100; sn <= 109; ++sn) {
    if (sn != 104) stats_->RRIncomingPacket(sn, kSsrc, 1);
  }
  clock_.AdvanceTimeMilliseconds(301);
  const RtcpStatistics s = Report();
  EXPECT_EQ(s.extended_highest_sequence_number, 100u * 65536 + 109);
  // In this mode the field holds the count of numbers received, 9 of the 10 from 100 to 109, and
  // not a loss.
  EXPECT_EQ(s.cumulative_lost, 9u);
  // The callback gets the standard values.
  ASSERT_EQ(recorder_.rtcp.size(), 1u);
  EXPECT_EQ(recorder_.rtcp[0].extended_highest_sequence_number, 1u);

  // A new stream id empties the map before the number is recorded.
  stats_->RRIncomingPacket(200, kSsrc, 1);
  stats_->RRIncomingPacket(300, kSsrc, 2);
  clock_.AdvanceTimeMilliseconds(1001);
  // The 200 went with the old stream id, so the window begins and ends at 300 with one number
  // received.
  const RtcpStatistics next = Report();
  EXPECT_EQ(next.extended_highest_sequence_number, 300u * 65536 + 300);
  EXPECT_EQ(next.cumulative_lost, 1u);
}

TEST_F(ReceiveStatisticsTest, RealSequenceNumberOverflowFlushesTheMap) {
  RealSnSwitch on(true);
  Receive(1);
  // 0 to 3000 are 3001 numbers, the most the map takes before the next one empties it.
  for (int sn = 0; sn <= 3000; ++sn) stats_->RRIncomingPacket(static_cast<uint16_t>(sn), kSsrc, 1);
  stats_->RRIncomingPacket(5000, kSsrc, 1);  // flushes, and is dropped itself
  clock_.AdvanceTimeMilliseconds(301);
  RtcpStatistics s;
  // With the map empty and no earlier window to fall back on there is no report, although an RTP
  // packet has arrived.
  EXPECT_FALSE(stats_->GetStatistician(kSsrc)->GetStatistics(&s, true));
}

}  // namespace
}  // namespace rtcore_qos
