/*
 * Checks the RTCP receiver from the outside: real RTCP blocks are built, joined into datagrams and
 * passed to IncomingPacket, and the results are read from recording observers, the recording
 * owner, the receiver's queries and captured log lines. A fixture wires one receiver to these
 * recorders and to a simulated clock, so time limits are tested to the millisecond. Loss figures
 * and feature switches come from shared state and globals, which the recovery tests set before
 * they send a datagram. Expected strings show SSRCs in decimal, while the constants are in hex.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_receiver.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/bye.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/extended_reports.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/fir.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/pli.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receiver_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remb.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rpsi.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sdes.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sender_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/vbcm.h"

namespace rtcore_qos {
namespace {

// The first two are registered as local streams and the third is the configured peer. In expected
// strings 0x11 appears as 17 and 0x22 as 34.
constexpr uint32_t kMainSsrc = 0x11;
constexpr uint32_t kOtherLocalSsrc = 0x12;
constexpr uint32_t kRemoteSsrc = 0x22;
// Serves both as a sender that is not the configured peer and as a media stream that is not ours.
constexpr uint32_t kUnknownSsrc = 0x33;

using Bytes = std::vector<uint8_t>;

// A compound RTCP packet is its blocks laid end to end, each with its own length, so plain joining
// is enough.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Keeps each statistics call as a pair of SSRC and highest sequence number, and each CNAME as text
// such as "34=peer".
class StatsRecorder : public RtcpStatisticsCallback {
 public:
  void StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) override {
    updates.emplace_back(ssrc, statistics.extended_highest_sequence_number);
  }
  void CNameChanged(const char* cname, uint32_t ssrc) override {
    cnames.push_back(std::to_string(ssrc) + "=" + cname);
  }
  std::vector<std::pair<uint32_t, uint32_t>> updates;
  std::vector<std::string> cnames;
};

class RtcpReceiverTest : public ::testing::Test {
 protected:
  // The SSRCs must be set before a datagram arrives, because the receiver drops report blocks and
  // feedback about streams that are not registered.
  RtcpReceiverTest() {
    receiver_.SetSsrcs(kMainSsrc, {kMainSsrc, kOtherLocalSsrc});
    receiver_.SetRemoteSSRC(kRemoteSsrc);
    receiver_.RegisterRtcpStatisticsCallback(&stats_);
  }

  bool Receive(const Bytes& datagram) {
    return receiver_.IncomingPacket(datagram.data(), datagram.size());
  }

  // Without blocks this is still a valid datagram, which the tests use just to run the callback
  // step.
  static Bytes Rr(uint32_t sender = kRemoteSsrc, std::vector<rtcp::ReportBlock> blocks = {}) {
    rtcp::ReceiverReport rr;
    rr.SetSenderSsrc(sender);
    for (const rtcp::ReportBlock& block : blocks) rr.AddReportBlock(block);
    return rtcp::Build(rr);
  }
  // A last_sr of 0 tells the receiver that the peer has seen no sender report from us, so the
  // block gives no RTT.
  static rtcp::ReportBlock Block(uint32_t source, uint32_t ext_seq, uint32_t last_sr = 0,
                                 uint32_t delay = 0) {
    rtcp::ReportBlock block;
    block.SetMediaSsrc(source);
    block.SetExtHighestSeqNum(ext_seq);
    block.SetLastSr(last_sr);
    block.SetDelayLastSr(delay);
    return block;
  }
  static Bytes Fir(uint8_t seq) {
    rtcp::Fir fir;
    fir.SetSenderSsrc(kRemoteSsrc);
    fir.AddRequest(kMainSsrc, seq);
    return rtcp::Build(fir);
  }
  static Bytes Pli(uint32_t media = kMainSsrc) {
    rtcp::Pli pli;
    pli.SetSenderSsrc(kRemoteSsrc);
    pli.SetMediaSsrc(media);
    return rtcp::Build(pli);
  }
  static Bytes Rpsi(uint64_t picture_id) {
    rtcp::Rpsi rpsi;
    rpsi.SetSenderSsrc(kRemoteSsrc);
    rpsi.SetMediaSsrc(kMainSsrc);
    rpsi.SetPayloadType(96);
    rpsi.SetPictureId(picture_id);
    return rtcp::Build(rpsi);
  }
  static Bytes Nack(std::vector<uint16_t> ids) {
    rtcp::Nack nack;
    nack.SetSenderSsrc(kRemoteSsrc);
    nack.SetMediaSsrc(kMainSsrc);
    nack.SetPacketIds(ids.data(), ids.size());
    return rtcp::Build(nack);
  }
  // The octet string starts with `first_octet`.
  static Bytes Vbcm(uint64_t payload_type, uint64_t length, uint64_t first_octet) {
    rtcp::Vbcm vbcm;
    vbcm.SetSenderSsrc(kRemoteSsrc);
    vbcm.SetMediaSsrc(kMainSsrc);
    // Packs the type from bit 48, the length from bit 32 and the first octet from bit 24: type 5,
    // length 1, octet 1 gives 0x0005000101000000.
    vbcm.SetVbcmString(payload_type << 48 | length << 32 | first_octet << 24);
    return rtcp::Build(vbcm);
  }
  // Compact NTP is the middle 32 bits of the 64-bit time, in units of 1/65536 s, the same units as
  // the last SR and delay fields.
  uint32_t CompactNow() const { return CompactNtp(clock_.NowNtp().value()); }

  rtcore::SimulatedClock clock_{100000000};
  RecordingCounterObserver counter_;
  RecordingBandwidthObserver bandwidth_;
  RecordingIntraFrameObserver intra_;
  RecordingTransportFeedbackObserver feedback_;
  RecordingReceiverOwner owner_;
  EngineConfig shared_;
  StatsRecorder stats_;
  // Declared last because it holds pointers to the members above: they are built before it and
  // destroyed after it. The null is the bitrate allocation observer, so the target bitrate test
  // builds its own receiver.
  RTCPReceiver receiver_{&clock_,    false,   &counter_, &bandwidth_, &intra_,
                         &feedback_, nullptr, &owner_,   &shared_};
};

TEST_F(RtcpReceiverTest, GoodBlocksActBeforeABrokenTailAndTheSkipIsReported) {
  rtc::LogCaptureForTest log;
  rtcp::Sdes sdes;
  sdes.AddCName(kRemoteSsrc, "peer");
  Bytes tail = Pli();
  tail.resize(6);  // header promises 8 more bytes
  // The result is true because only a bad first block makes the receiver refuse the whole
  // datagram.
  EXPECT_TRUE(Receive(Concat({Rr(kRemoteSsrc, {Block(kMainSsrc, 7)}), rtcp::Build(sdes), tail})));

  ASSERT_EQ(owner_.blocks.size(), 1u);
  EXPECT_EQ(owner_.blocks[0].extended_highest_sequence_number, 7u);
  char cname[256];
  EXPECT_EQ(receiver_.CNAME(kRemoteSsrc, cname), 0);
  EXPECT_STREQ(cname, "peer");
  EXPECT_EQ(receiver_.CNAME(kUnknownSsrc, cname), -1);
  EXPECT_EQ(stats_.cnames, std::vector<std::string>{"34=peer"});
  // The cut-off PLI must not reach the encoder side, although the blocks before it were acted on.
  EXPECT_TRUE(intra_.calls.empty());
  EXPECT_NE(counter_.last.first_packet_time_ms, -1);

  // The count is reported with the next datagram 10 s on.
  EXPECT_FALSE(log.Contains("RTCP blocks were skipped"));
  clock_.AdvanceTimeMilliseconds(10000);
  EXPECT_TRUE(Receive(Rr()));
  EXPECT_TRUE(log.Contains(
      "1 RTCP blocks were skipped due to being malformed or of unrecognized/unsupported type, "
      "during the past 10 second period."));
}

TEST_F(RtcpReceiverTest, RefusesAnInvalidFirstBlockWithoutCallingAnyone) {
  rtc::LogCaptureForTest log;
  Bytes rr = Rr();
  // Keeps the low six bits, padding and count, and puts 1 in the two version bits where RTCP
  // requires 2: 0x80 becomes 0x40.
  rr[0] = (rr[0] & 0x3f) | 0x40;  // version 1
  EXPECT_FALSE(Receive(rr));
  EXPECT_FALSE(receiver_.IncomingPacket(rr.data(), 0));
  EXPECT_TRUE(log.Contains("Incoming invalid RTCP packet"));
  EXPECT_TRUE(log.Contains("Incoming empty RTCP packet"));
  EXPECT_EQ(counter_.calls, 0);
  EXPECT_EQ(bandwidth_.reports, 0);
}

TEST_F(RtcpReceiverTest, ReportBlocksGiveRttAndOnlyTheRemoteSrIsStored) {
  // A report about our SR sent 80 ms before its arrival, held 30 ms by the peer.
  const uint32_t sent = CompactNow() - 80 * 65536 / 1000;
  // RTT is arrival minus last SR minus delay. In 1/65536 s units that is 5242 - 1966 = 3276, or
  // 49.99 ms, hence the check for 50 within 1.
  const uint32_t delay = 30 * 65536 / 1000;

  rtcp::SenderReport other;
  other.SetSenderSsrc(kUnknownSsrc);
  other.AddReportBlock(Block(kMainSsrc, 1, sent, delay));
  other.AddReportBlock(Block(kUnknownSsrc, 1, sent, delay));  // not ours: ignored
  EXPECT_TRUE(Receive(rtcp::Build(other)));
  EXPECT_EQ(bandwidth_.reports, 1);  // counted as an RR
  ASSERT_EQ(bandwidth_.blocks.size(), 1u);
  EXPECT_NEAR(bandwidth_.last_rtt_ms, 50, 1);
  // The report blocks of this SR were used, but its sender information was not stored, because the
  // sender is not the configured remote SSRC.
  EXPECT_FALSE(receiver_.NTP(nullptr, nullptr, nullptr, nullptr, nullptr));

  rtcp::SenderReport sr;
  sr.SetSenderSsrc(kRemoteSsrc);
  sr.SetNtp(rtcore::NtpTime(1234, 5678));
  sr.SetRtpTimestamp(90000);
  sr.AddReportBlock(Block(kMainSsrc, 2));  // last SR 0: no RTT
  EXPECT_TRUE(Receive(rtcp::Build(sr)));
  EXPECT_EQ(bandwidth_.last_rtt_ms, 0);
  EXPECT_EQ(owner_.blocks.size(), 1u);
  // The peer's block is stored but never carried an RTT, which gives -1; the block from the other
  // sender still has its 50 ms.
  EXPECT_EQ(receiver_.RTT(kRemoteSsrc, nullptr, nullptr, nullptr, nullptr), -1);
  int64_t last = 0;
  EXPECT_EQ(receiver_.RTT(kUnknownSsrc, &last, nullptr, nullptr, nullptr), 0);
  EXPECT_NEAR(last, 50, 1);

  uint32_t secs = 0, frac = 0, rtp = 0;
  EXPECT_TRUE(receiver_.NTP(&secs, &frac, nullptr, nullptr, &rtp));
  EXPECT_EQ(secs, 1234u);
  EXPECT_EQ(frac, 5678u);
  EXPECT_EQ(rtp, 90000u);
  // Setting the same SSRC again still clears the stored sender information.
  receiver_.SetRemoteSSRC(kRemoteSsrc);
  EXPECT_FALSE(receiver_.NTP(&secs, nullptr, nullptr, nullptr, nullptr));

  std::vector<RTCPReportBlock> all;
  receiver_.StatisticsReceived(&all);
  // Both blocks are about the main SSRC but come from different senders, so neither replaces the
  // other.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(stats_.updates.size(), 2u);
  // A BYE forgets the peer's blocks.
  rtcp::Bye bye;
  bye.SetSenderSsrc(kUnknownSsrc);
  EXPECT_TRUE(Receive(rtcp::Build(bye)));
  all.clear();
  receiver_.StatisticsReceived(&all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].sender_ssrc, kRemoteSsrc);
}

// Shows two filters. The second FIR repeats sequence number 1 and is dropped; number 2 is dropped
// at 16 ms after the accepted one and accepted at 17 ms. That retry works only if a FIR refused as
// too early leaves the stored sequence number alone.
TEST_F(RtcpReceiverTest, RepeatedOrTooEarlyFirIsIgnored) {
  EXPECT_TRUE(Receive(Fir(1)));
  EXPECT_TRUE(Receive(Fir(1)));
  clock_.AdvanceTimeMilliseconds(16);
  EXPECT_TRUE(Receive(Fir(2)));
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_TRUE(Receive(Fir(2)));
  const std::vector<std::string> expected = {"IFR 17 remote", "IFR 17 remote"};
  EXPECT_EQ(intra_.calls, expected);
  // The counter includes the ignored requests too.
  EXPECT_EQ(counter_.last.fir_packets, 4u);
}

// PLI and FIR only mark the datagram, and the callback step then asks for one key frame. The PLI
// about an unknown stream adds nothing.
TEST_F(RtcpReceiverTest, PliAndFirInOneDatagramAskOnce) {
  rtc::LogCaptureForTest log;
  EXPECT_TRUE(Receive(Concat({Pli(), Fir(1), Pli(kUnknownSsrc)})));
  EXPECT_EQ(intra_.calls, std::vector<std::string>{"IFR 17 remote"});
  EXPECT_TRUE(log.Contains("f_req ssrc:17, Incoming::PLI."));
}

TEST_F(RtcpReceiverTest, RpsiSetsTheIdrNumberThatNackRecoveryRequests) {
  // Bits 16 to 31 of the picture id carry the IDR number, here 0x1234, and the low 16 bits carry
  // 7.
  EXPECT_TRUE(Receive(Rpsi(0x000012340007)));
  EXPECT_EQ(intra_.calls.back(), "RPSI 17 0x12340007 remote");

  owner_.nack_response_timeout = true;
  EXPECT_TRUE(Receive(Nack({5, 6})));
  EXPECT_EQ(owner_.nacks, (std::vector<uint16_t>{5, 6}));
  // The receiver builds this id itself: 0x8000 on top marks a recovery request, 0x1234 is the IDR
  // number from the RPSI, and the low part is 1, not the 7 received.
  EXPECT_EQ(intra_.calls.back(), "RPSI 17 0x800012340001 local");
  EXPECT_EQ(counter_.last.nack_packets, 1u);
  EXPECT_EQ(counter_.last.nack_requests, 2u);
}

// No RPSI has arrived, so the IDR number is still 0xFFFF and the request reads 0x8000ffffffff.
// With LTR on, a hardware encoder is asked for a key frame as well; with LTR off, only the key
// frame is asked for.
TEST_F(RtcpReceiverTest, NackTimeoutRecoveryFollowsTheLtrSwitchAndEncoder) {
  struct Case {
    bool ltr_on;
    bool hardware;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, false, {"RPSI 17 0x8000ffffffff local"}},
      {true, true, {"RPSI 17 0x8000ffffffff local", "IFR 17 local"}},
      {false, false, {"IFR 17 local"}},
  };
  for (const Case& c : cases) {
    ScopedSwitch<bool> ltr_switch(&ltr, c.ltr_on);
    intra_.calls.clear();
    owner_.hardware_encoder = c.hardware;
    // Must be set again for each case, because the receiver's query clears it. The second NACK of
    // the case therefore finds no timeout.
    owner_.nack_response_timeout = true;
    EXPECT_TRUE(Receive(Nack({9})));
    EXPECT_EQ(intra_.calls, c.calls) << c.ltr_on << c.hardware;
    // Without a timeout a NACK asks nothing of the encoder.
    EXPECT_TRUE(Receive(Nack({10})));
    EXPECT_EQ(intra_.calls, c.calls);
  }
}

// Querying the owner clears the timeout flag, so a receiver with no intra observer to ask must not
// query it, or the timeout would be lost. The NACK list still reaches the owner.
TEST_F(RtcpReceiverTest, WithoutIntraObserverTheTimeoutFlagIsLeftSet) {
  RTCPReceiver receiver(&clock_, false, nullptr, nullptr, nullptr, nullptr, nullptr, &owner_,
                        &shared_);
  receiver.SetSsrcs(kMainSsrc, {kMainSsrc});
  owner_.nack_response_timeout = true;
  const Bytes nack = Nack({1});
  EXPECT_TRUE(receiver.IncomingPacket(nack.data(), nack.size()));
  EXPECT_EQ(owner_.nacks.size(), 1u);
  EXPECT_EQ(owner_.timeout_queries, 0);
  EXPECT_TRUE(owner_.nack_response_timeout);
}

// The 0x8000 top part marks the peer's RPSI as a recovery request. The observer still gets the
// RPSI, and for a hardware encoder a key frame request follows it.
TEST_F(RtcpReceiverTest, RpsiRecoveryRequestWithHardwareEncoderBecomesKeyFrame) {
  rtc::LogCaptureForTest log;
  owner_.hardware_encoder = true;
  EXPECT_TRUE(Receive(Rpsi(0x800000000042)));
  const std::vector<std::string> expected = {"RPSI 17 0x800000000042 remote", "IFR 17 remote"};
  EXPECT_EQ(intra_.calls, expected);
  EXPECT_TRUE(
      log.Contains("f_req ssrc:17 Incoming RPSI rquest. (hw encoder) ltr rq convert to FIR."));
}

TEST_F(RtcpReceiverTest, VbcmValues) {
  struct Case {
    uint64_t payload_type, length, first_octet;
    std::string call;  // empty: the observer is not called
  };
  // Type 6 only logs the stop notice. For type 5 with length 1, the value is the first octet plus
  // one in these cases; with length 2 the observer is still called, with value 0.
  const Case cases[] = {
      {6, 1, 0, ""},
      {5, 1, 0, "VBCM 17 1"},
      {5, 1, 1, "VBCM 17 2"},
      {5, 2, 1, "VBCM 17 0"},
  };
  for (const Case& c : cases) {
    rtc::LogCaptureForTest log;
    intra_.calls.clear();
    EXPECT_TRUE(Receive(Vbcm(c.payload_type, c.length, c.first_octet)));
    EXPECT_EQ(intra_.calls.empty() ? "" : intra_.calls[0], c.call) << c.payload_type;
    EXPECT_EQ(log.Contains(" recv sfu notify stop 3stream."), c.call.empty());
  }
}

// The limit is strict: exactly 3000 ms is not yet a timeout for a 1000 ms interval, 3001 ms is.
// The two tests keep separate times, so the RR timeout firing first does not use up the sequence
// number timeout.
TEST_F(RtcpReceiverTest, RrTimeoutFiresOnceAfterThreeIntervals) {
  EXPECT_FALSE(receiver_.RtcpRrTimeout(1000));
  EXPECT_TRUE(Receive(Rr(kRemoteSsrc, {Block(kMainSsrc, 5)})));
  clock_.AdvanceTimeMilliseconds(3000);
  EXPECT_FALSE(receiver_.RtcpRrTimeout(1000));
  EXPECT_FALSE(receiver_.RtcpRrSequenceNumberTimeout(1000));
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_TRUE(receiver_.RtcpRrTimeout(1000));
  EXPECT_FALSE(receiver_.RtcpRrTimeout(1000));
  EXPECT_TRUE(receiver_.RtcpRrSequenceNumberTimeout(1000));
}

TEST_F(RtcpReceiverTest, TmmbrRequestsBoundTheBitrateUntilTheyGoStale) {
  rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(kRemoteSsrc);
  tmmbr.AddTmmbr(rtcp::TmmbItem(kUnknownSsrc, 500000, 40));  // about another stream
  // An entry names the stream to be limited, so only this one counts, and its 300000 becomes the
  // estimate.
  tmmbr.AddTmmbr(rtcp::TmmbItem(kMainSsrc, 300000, 40));
  EXPECT_TRUE(Receive(rtcp::Build(tmmbr)));
  EXPECT_EQ(bandwidth_.estimates, std::vector<uint32_t>{300000});
  ASSERT_EQ(owner_.tmmbn.size(), 1u);
  EXPECT_EQ(owner_.tmmbn[0].ssrc(), kRemoteSsrc);  // the requester
  EXPECT_EQ(receiver_.TmmbrReceived().size(), 1u);

  rtcp::Tmmbn tmmbn;
  tmmbn.SetSenderSsrc(kRemoteSsrc);
  tmmbn.AddTmmbr(rtcp::TmmbItem(kMainSsrc, 200000, 40));
  EXPECT_TRUE(Receive(rtcp::Build(tmmbn)));
  bool owner = false;
  EXPECT_EQ(receiver_.BoundingSet(&owner).size(), 1u);
  // True because the peer's TMMBN lists the main SSRC among the owners of the bounding set.
  EXPECT_TRUE(owner);

  clock_.AdvanceTimeMilliseconds(25001);
  EXPECT_TRUE(receiver_.UpdateTmmbrTimers());
  EXPECT_TRUE(receiver_.TmmbrReceived().empty());
  receiver_.NotifyTmmbrUpdated();
  EXPECT_TRUE(owner_.tmmbn.empty());
  // One call came from the TMMBR and one from the explicit notify; receiving a TMMBN does not call
  // the owner.
  EXPECT_EQ(owner_.tmmbn_calls, 2);
}

TEST_F(RtcpReceiverTest, ExtendedReportsGiveReferenceTimeXrRttAndTargetBitrate) {
  RecordingBitrateObserver allocations;
  RTCPReceiver receiver(&clock_, false, nullptr, nullptr, nullptr, nullptr, &allocations, &owner_,
                        &shared_);
  receiver.SetSsrcs(kMainSsrc, {kMainSsrc});
  receiver.SetXrRrtrStatus(true);
  rtc::LogCaptureForTest log;

  rtcp::ExtendedReports xr;
  xr.SetSenderSsrc(kRemoteSsrc);
  rtcp::Rrtr rrtr;
  rrtr.SetNtp(rtcore::NtpTime(0x00012345, 0x67890000));
  xr.SetRrtr(rrtr);
  // In 1/65536 s units, 6553 since our report minus 2621 held by the peer leaves 3932, or about 60
  // ms.
  xr.AddDlrrItem({kMainSsrc, CompactNow() - 100 * 65536 / 1000, 40 * 65536 / 1000});
  rtcp::TargetBitrate target;
  target.AddTargetBitrate(0, 0, 300);
  target.AddTargetBitrate(5, 0, 100);  // no such layer
  xr.SetTargetBitrate(target);
  const Bytes wire = rtcp::Build(xr);
  EXPECT_TRUE(receiver.IncomingPacket(wire.data(), wire.size()));

  clock_.AdvanceTimeMilliseconds(500);
  RTCPReceiver::ReceiveTimeInfo info;
  ASSERT_TRUE(receiver.LastReceivedXrReferenceTimeInfo(&info));
  EXPECT_EQ(info.ssrc, kRemoteSsrc);
  // Takes the low 16 bits of the seconds, 0x2345, and the high 16 bits of the fraction, 0x6789.
  EXPECT_EQ(info.last_rr, 0x23456789u);
  EXPECT_EQ(info.delay_since_last_rr, 0x8000u);  // 0.5 s
  int64_t rtt = 0;
  ASSERT_TRUE(receiver.GetAndResetXrRrRtt(&rtt));
  // The RTT was fixed when the datagram arrived, so the 500 ms added since do not count.
  EXPECT_NEAR(rtt, 60, 1);
  EXPECT_FALSE(receiver.GetAndResetXrRrRtt(&rtt));
  // The 300 kbps layer is kept, in bits per second, though the entry with spatial index 5 is
  // dropped.
  EXPECT_EQ(allocations.sums, std::vector<uint32_t>{300000});
  EXPECT_TRUE(log.Contains(
      "Invalid layer in XR target bitrate pack: spatial index 5, temporal index 0, dropping."));
}

// Feedback about an unknown stream is skipped without failing the datagram, so IncomingPacket
// still returns true.
TEST_F(RtcpReceiverTest, TransportFeedbackReachesTheObserverOnlyForOurStreams) {
  for (uint32_t media : {kMainSsrc, kOtherLocalSsrc, kUnknownSsrc}) {
    rtcp::TransportFeedback feedback;
    feedback.SetSenderSsrc(kRemoteSsrc);
    feedback.SetMediaSsrc(media);
    feedback.SetBase(1, 0);
    feedback.AddReceivedPacket(1, 0);
    EXPECT_TRUE(Receive(rtcp::Build(feedback)));
  }
  EXPECT_EQ(feedback_.media_ssrcs, (std::vector<uint32_t>{kMainSsrc, kOtherLocalSsrc}));
}

// One datagram feeds two targets: the bitrate goes to the bandwidth observer and the sender report
// request to the owner.
TEST_F(RtcpReceiverTest, RembAndSrRequestReachTheirTargets) {
  rtcp::Remb remb;
  remb.SetSenderSsrc(kRemoteSsrc);
  remb.SetBitrateBps(750000);
  rtcp::RapidResyncRequest sr_req;
  sr_req.SetSenderSsrc(kRemoteSsrc);
  sr_req.SetMediaSsrc(kMainSsrc);
  EXPECT_TRUE(Receive(Concat({rtcp::Build(remb), rtcp::Build(sr_req)})));
  EXPECT_EQ(bandwidth_.estimates, std::vector<uint32_t>{750000});
  EXPECT_EQ(owner_.send_report_requests, 1);
}

TEST_F(RtcpReceiverTest, PeriodLtrRecoveryOnHeavyLoss) {
  struct Case {
    int32_t average_loss, twcc_loss, twcc_rtt;
    bool mode_flag, gray_switch, ltr_on, recovers;
  };
  // Either loss figure can trigger recovery. A loss of 12 recovers with an RTT of 401 but not 400,
  // while 45 recovers even at RTT 0 and 44 does not. A negative TWCC loss or RTT, a set mode flag,
  // or either switch being off prevents it.
  const Case cases[] = {
      {12, 0, 401, false, true, true, true},  {0, 12, 401, false, true, true, true},
      {12, 0, 400, false, true, true, false}, {45, 0, 0, false, true, true, true},
      {44, 0, 0, false, true, true, false},   {45, -1, 0, false, true, true, false},
      {45, 0, -1, false, true, true, false},  {45, 0, 0, true, true, true, false},
      {45, 0, 0, false, false, true, false},  {45, 0, 0, false, true, false, false},
  };
  for (const Case& c : cases) {
    ScopedSwitch<bool> gray(&QivGlobalConfig::qos_config.enable_period_ltr_for_large_lossrate,
                            c.gray_switch);
    ScopedSwitch<bool> ltr_switch(&ltr, c.ltr_on);
    shared_.average_loss_percent = c.average_loss;
    shared_.g_twcc_loss_rate() = c.twcc_loss;
    shared_.g_twcc_rtt() = c.twcc_rtt;
    shared_.mode_flag = c.mode_flag;
    intra_.calls.clear();
    // The clock stands still across the cases, so the first two also show that recovery requests
    // need no minimum gap.
    EXPECT_TRUE(Receive(Rr()));
    const std::vector<std::string> expected =
        c.recovers ? std::vector<std::string>{"RPSI 17 0x8000ffffffff local"}
                   : std::vector<std::string>{};
    EXPECT_EQ(intra_.calls, expected)
        << c.average_loss << " " << c.twcc_loss << " " << c.twcc_rtt << " " << c.mode_flag;
  }
}

// A loss of 50 triggers recovery on each report, which drives the counter in the summary line. The
// IDR number prints as 65535 because no RPSI has set it.
TEST_F(RtcpReceiverTest, LtrSummaryEveryTwoSeconds) {
  ScopedSwitch<bool> gray(&QivGlobalConfig::qos_config.enable_period_ltr_for_large_lossrate, true);
  shared_.average_loss_percent = 50;
  shared_.g_twcc_loss_rate() = 0;
  shared_.g_twcc_rtt() = 100;
  rtc::LogCaptureForTest log;
  const std::string summary = "rtcp_f_rq:: ssrc=17, idr_nr=65535, ltr_by_no_rpsi_cnts=";
  EXPECT_TRUE(Receive(Rr()));
  EXPECT_TRUE(log.Contains(summary + "1, iframe_by_ltr_cnts=0"));
  clock_.AdvanceTimeMilliseconds(1000);
  EXPECT_TRUE(Receive(Rr()));
  clock_.AdvanceTimeMilliseconds(1000);
  EXPECT_TRUE(Receive(Rr()));  // exactly 2000 ms: not yet
  EXPECT_EQ(log.Count(summary), 1);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_TRUE(Receive(Rr()));
  // The count restarts after each summary: the first report was logged as 1, and the reports at
  // 1000, 2000 and 2001 ms make 3.
  EXPECT_TRUE(log.Contains(summary + "3, iframe_by_ltr_cnts=0"));
}

}  // namespace
}  // namespace rtcore_qos
