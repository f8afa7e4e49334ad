/*
 * Drives an RTCPSender through its public calls and checks the datagrams it hands to a recording
 * transport by parsing them back. The fixture builds a video sender in compound mode that is not
 * sending media, so its reports start with a receiver report (201). Time moves only when a test
 * moves the clock, which makes report scheduling measurable to the millisecond. Tests steer later
 * sends by changing `feedback_`, which is passed in on each send, or `shared_`, whose address the
 * sender holds. Tests that need another media kind, clock or relay context build their own sender.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/app.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/extended_reports.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receiver_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rpsi.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/snfs.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSenderSsrc = 0x11;
constexpr uint32_t kRemoteSsrc = 0x22;

using Bytes = std::vector<uint8_t>;

// Keeps every datagram.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return false; }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    // Stored before the answer is given, so a refused datagram is still found in `datagrams`.
    datagrams.emplace_back(data, data + length);
    return accept;
  }
  // Packet types of one datagram, 205 and 206 with their format: "201 202 205/1".
  std::string Types(size_t index) const {
    std::string types;
    const Bytes& datagram = datagrams.at(index);
    rtcp::CommonHeader header;
    // The step to the next packet uses the header that Parse has just filled, so a failed Parse
    // must leave the loop at once. Parse gets the bytes left from p, not the size of the whole
    // datagram.
    for (const uint8_t* p = datagram.data(); p < datagram.data() + datagram.size();
         p = header.NextPacket()) {
      if (!header.Parse(p, datagram.data() + datagram.size() - p)) return types + " bad";
      if (!types.empty()) types += " ";
      types += std::to_string(header.type());
      if (header.type() == 205 || header.type() == 206) types += "/" + std::to_string(header.fmt());
    }
    return types;
  }
  // The first packet of type T in datagram `index`.
  template <typename T>
  bool Find(size_t index, uint8_t type, T* out) const {
    // Matches on the type alone: for 205 and 206 the format is not compared, so T must fit the
    // first packet of that type. False means either that the type is absent or that something did
    // not parse.
    const Bytes& datagram = datagrams.at(index);
    rtcp::CommonHeader header;
    for (const uint8_t* p = datagram.data(); p < datagram.data() + datagram.size();
         p = header.NextPacket()) {
      if (!header.Parse(p, datagram.data() + datagram.size() - p)) return false;
      if (header.type() == type) return out->Parse(header);
    }
    return false;
  }
  std::vector<Bytes> datagrams;
  // What SendRtcp answers; set to false to play a transport that refuses.
  bool accept = true;
};

class RtcpSenderTest : public ::testing::Test {
 protected:
  RtcpSenderTest() { Configure(&sender_); }

  void Configure(RTCPSender* sender) {
    sender->SetSSRC(kSenderSsrc);
    sender->SetRemoteSSRC(kRemoteSsrc);
    sender->ConfigureRtcpMode(RtcpMode::kCompound);
  }
  // Packets of `ssrc` so that the statistician is active and has a report.
  void ReceiveFrom(uint32_t ssrc) {
    // The sequence numbers end at 3, the value the compound report test expects as the extended
    // highest sequence number.
    for (uint16_t seq = 1; seq <= 3; ++seq) {
      RTPHeader header;
      header.ssrc = ssrc;
      header.sequenceNumber = seq;
      header.headerLength = 12;
      header.payload_type_frequency = 90000;
      statistics_->IncomingPacket(header, 100, false);
    }
  }

  // Plain report blocks unless a test turns the real-sequence-number window on.
  ScopedSwitch<bool> real_sn_off_{&QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal,
                                  false};
  rtcore::SimulatedClock clock_{100000000};
  RecordingTransport transport_;
  // Tests write to this after the sender has been built; the new values count from the next send.
  EngineConfig shared_;
  std::unique_ptr<ReceiveStatistics> statistics_ = ReceiveStatistics::Create(&clock_);
  RecordingCounterObserver counter_;
  RTCPSender::FeedbackState feedback_;
  // Declared last because it takes the addresses of the members above: they must be built before
  // it and outlive it.
  RTCPSender sender_{false,   &clock_, statistics_.get(), &counter_, nullptr, &transport_,
                     nullptr, 0,       &shared_};
};

// Milliseconds from now until the sender wants its next report.
int64_t TimeToNextReport(RTCPSender* sender, rtcore::SimulatedClock* clock) {
  // Returns 0 when a report is already due. The clock is shared and stays where the search ended,
  // so the next measurement starts from the due time. The limit of 10000 ms lies above the longest
  // interval expected here, 7500 ms.
  for (int64_t waited = 0; waited <= 10000; ++waited) {
    if (sender->TimeToSendRTCPReport()) return waited;
    clock->AdvanceTimeMilliseconds(1);
  }
  return -1;
}

TEST_F(RtcpSenderTest, ReportIntervalFollowsMediaAndSendBitrate) {
  struct Case {
    bool audio;
    uint32_t send_bitrate;
    int64_t min_ms, max_ms;
  };
  // Each range runs from half to one and a half times a base interval: 500, 1000 and 5000 ms. The
  // audio case repeats the bitrate of the first video case but expects a far longer interval.
  const Case cases[] = {
      {false, 720000, 250, 750}, {false, 359999, 500, 1500}, {true, 720000, 2500, 7500}};
  for (const Case& c : cases) {
    RTCPSender sender(c.audio, &clock_, nullptr, nullptr, nullptr, &transport_, nullptr, 0,
                      nullptr);
    Configure(&sender);
    sender.SetSendingStatus(feedback_, true);
    // A sender that is sending withholds its report until it knows a frame, so without this call
    // the loop below would measure nothing. The capture time of -1 means now.
    sender.SetLastRtpTime(1000, -1, 96);
    // The first delay is fixed by ConfigureRtcpMode; the random interval applies only after a
    // report has gone out.
    EXPECT_EQ(TimeToNextReport(&sender, &clock_), c.audio ? 2500 : 500);
    feedback_.send_bitrate = c.send_bitrate;
    // Each starts at the opposite end of the range, so waits inside it narrow in on the true
    // extremes. A wait outside still shows: 800 against a maximum of 750 ends up in `longest`, and
    // the -1 for no report ends up in `shortest`.
    int64_t shortest = c.max_ms, longest = c.min_ms;
    for (int i = 0; i < 20; ++i) {
      // Sending also schedules the next report, so the wait that follows is one fresh draw.
      ASSERT_EQ(sender.SendRTCP(feedback_, kRtcpReport), 0);
      const int64_t wait = TimeToNextReport(&sender, &clock_);
      shortest = std::min(shortest, wait);
      longest = std::max(longest, wait);
    }
    EXPECT_GE(shortest, c.min_ms) << c.audio << " " << c.send_bitrate;
    EXPECT_LE(longest, c.max_ms) << c.audio << " " << c.send_bitrate;
    // For the first case the 20 draws must spread over more than (750 - 250) / 4 = 125 ms, which a
    // constant interval would fail.
    EXPECT_GT(longest - shortest, (c.max_ms - c.min_ms) / 4);  // actually random
  }
}

TEST_F(RtcpSenderTest, NoReportBeforeTheFirstFrameWhileSending) {
  sender_.SetSendingStatus(feedback_, true);
  // Neither call reaches the transport, but the answers differ: the report alone gives 0, while
  // the one that also asks for a NACK gives -1.
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  const uint16_t nacks[] = {1};
  EXPECT_EQ(sender_.SendCompoundRTCP(feedback_, {kRtcpReport, kRtcpNack}, 1, nacks), -1);
  EXPECT_TRUE(transport_.datagrams.empty());
}

TEST_F(RtcpSenderTest, CompoundReportOfAReceiverIsRrThenSdes) {
  // The SDES packet (202) in this report comes from the name set here; tests that set none expect
  // a bare 201.
  EXPECT_EQ(sender_.SetCNAME("me"), 0);
  ReceiveFrom(0x1000);
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  ASSERT_EQ(transport_.datagrams.size(), 1u);
  EXPECT_EQ(transport_.Types(0), "201 202");
  rtcp::ReceiverReport rr;
  ASSERT_TRUE(transport_.Find(0, 201, &rr));
  EXPECT_EQ(rr.sender_ssrc(), kSenderSsrc);
  ASSERT_EQ(rr.report_blocks().size(), 1u);
  EXPECT_EQ(rr.report_blocks()[0].source_ssrc(), 0x1000u);
  EXPECT_EQ(rr.report_blocks()[0].extended_high_seq_num(), 3u);
  EXPECT_EQ(counter_.calls, 1);
  EXPECT_NE(counter_.last.first_packet_time_ms, -1);
}

TEST_F(RtcpSenderTest, AtMostThirtyOneReportBlocks) {
  rtc::LogCaptureForTest log;
  // The report count in an RTCP header has five bits, so 31 blocks are the most one receiver
  // report can hold. The 32nd source is left out and logged once.
  for (uint32_t ssrc = 1; ssrc <= 32; ++ssrc) ReceiveFrom(ssrc);
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpRr), 0);
  rtcp::ReceiverReport rr;
  ASSERT_TRUE(transport_.Find(0, 201, &rr));
  EXPECT_EQ(rr.report_blocks().size(), 31u);
  EXPECT_EQ(log.Count("Too many report blocks."), 1);
}

// Collects the "nacks" argument of the NACK trace events.
std::vector<std::string>* g_nack_traces = nullptr;
const unsigned char kEnabled = 1;
// A category counts as enabled when the byte behind the returned pointer is not zero.
const unsigned char* EnableAll(const char*) { return &kEnabled; }
// The hook has no context argument, so results travel through the global pointer, which must be
// set before the hook is installed.
void RecordNackTrace(char, const unsigned char*, const char* name, unsigned long long, int,
                     const char**, const unsigned char*, const unsigned long long* values,
                     unsigned char) {
  if (std::string(name) == "RTCPSender::NACK") {
    // A string argument arrives as an integer holding its address; the text is copied here because
    // the vector is read after the send has returned.
    g_nack_traces->push_back(reinterpret_cast<const char*>(values[0]));
  }
}

TEST_F(RtcpSenderTest, NackCarriesTheListAndUnderHwlNackSnItsMarker) {
  std::vector<std::string> traces;
  g_nack_traces = &traces;
  rtcore::tracing::SetupHooks(&EnableAll, &RecordNackTrace);
  const uint16_t list[] = {3, 4, 5, 9};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpNack, 4, list), 0);
  shared_.hwl_nack_sn = true;
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpNack, 4, list), 0);
  // Removed before `traces` goes out of scope. The checks above are EXPECT rather than ASSERT, so
  // a failure cannot return early with the hook still installed.
  rtcore::tracing::SetupHooks(nullptr, nullptr);

  EXPECT_EQ(transport_.Types(0), "201 205/1");
  rtcp::Nack first;
  ASSERT_TRUE(transport_.Find(0, 205, &first));
  EXPECT_EQ(first.packet_ids(), (std::vector<uint16_t>{3, 4, 5, 9}));
  rtcp::Nack marked;
  ASSERT_TRUE(transport_.Find(6, 205, &marked));
  // The 7 is not in `list`: it is the marker, equal to the number of NACKs sent so far, this one
  // included. It lies within 16 of the first id, 3, so it fits the same bitmask and reads back
  // between 5 and 9.
  EXPECT_EQ(marked.packet_ids(), (std::vector<uint16_t>{3, 4, 5, 7, 9}));  // packed in order
  ASSERT_EQ(traces.size(), 7u);
  // Consecutive ids are folded into a range: 3, 4, 5 and 9 become "3-5,9".
  EXPECT_EQ(traces[0], "3-5,9");
  EXPECT_EQ(counter_.last.nack_packets, 7u);
  // Seven sends of four ids make 28; the marker is not counted, or this would be 29. Repeats of
  // the same ids leave the unique count at 4.
  EXPECT_EQ(counter_.last.nack_requests, 28u);
  EXPECT_EQ(counter_.last.unique_nack_requests, 4u);
}

TEST_F(RtcpSenderTest, NackDatagramsRepeatUnderUplinkLoss) {
  struct Case {
    bool flag;
    int32_t loss, bandwidth;
    size_t sends;
  };
  // `sends` includes the original datagram, so 3 means two extra copies. Without the flag nothing
  // is repeated, and at equal loss a lower bandwidth gives fewer: loss 60 yields 6 datagrams at
  // 440000 but 2 at 259999.
  const Case cases[] = {
      {true, 30, 300000, 3}, {true, 30, 199999, 1}, {false, 30, 300000, 1}, {true, 60, 440000, 6},
      {true, 60, 259999, 2}, {true, 15, 500000, 1}, {true, 50, 379999, 4},
  };
  const uint16_t list[] = {1, 2};
  for (const Case& c : cases) {
    transport_.datagrams.clear();
    shared_.hwl_nack_sn = c.flag;
    shared_.g_twcc_loss_rate() = c.loss;
    shared_.uplink_bandwidth_bps = c.bandwidth;
    EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpNack, 2, list), 0);
    ASSERT_EQ(transport_.datagrams.size(), c.sends) << c.loss << " " << c.bandwidth;
    // Copies are the same bytes again, not a NACK built anew.
    EXPECT_EQ(transport_.datagrams.back(), transport_.datagrams.front());
  }
}

TEST_F(RtcpSenderTest, MixedCnamesAndOversizedNamesAreRefused) {
  for (uint32_t ssrc = 1; ssrc <= 30; ++ssrc) EXPECT_EQ(sender_.AddMixedCNAME(ssrc, "m"), 0);
  EXPECT_EQ(sender_.AddMixedCNAME(31, "m"), -1);
  EXPECT_EQ(sender_.RemoveMixedCNAME(31), -1);
  // Frees a place, so that the refusal of SSRC 30 below is due to the length of its name and not
  // to the limit of 30 entries.
  EXPECT_EQ(sender_.RemoveMixedCNAME(30), 0);
  EXPECT_EQ(sender_.SetCNAME(nullptr), -1);
  // Names SDES cannot carry would stop the process when the report is built.
  const std::string long_name(256, 'x');
  EXPECT_EQ(sender_.SetCNAME(long_name.c_str()), -1);
  EXPECT_EQ(sender_.AddMixedCNAME(30, long_name.c_str()), -1);
  // Dropping one character leaves 255, the most that the 8-bit length of an SDES item can express.
  EXPECT_EQ(sender_.SetCNAME(long_name.substr(1).c_str()), 0);
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  EXPECT_EQ(transport_.Types(0), "201 202");
}

TEST_F(RtcpSenderTest, ApplicationDataGoesOnceWhenItsLengthIsWhole) {
  rtc::LogCaptureForTest log;
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Six bytes are not a whole number of 32-bit words, which APP data must be.
  EXPECT_EQ(sender_.SetApplicationSpecificData(1, 0x41424344, data, 6), -1);
  EXPECT_TRUE(log.Contains("Failed to SetApplicationSpecificData."));
  EXPECT_EQ(sender_.SetApplicationSpecificData(1, 0x41424344, data, 8), 0);
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  // The first report used up the pending data, so this one carries no APP packet.
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  EXPECT_EQ(transport_.Types(0), "201 204");
  EXPECT_EQ(transport_.Types(1), "201");
  rtcp::App app;
  ASSERT_TRUE(transport_.Find(0, 204, &app));
  EXPECT_EQ(app.name(), 0x41424344u);
  EXPECT_EQ(app.data().size(), 8u);
}

TEST_F(RtcpSenderTest, RpsiAndVbcmNeedTheSendPayloadType) {
  feedback_.send_payload_type = 0xFF;
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpRpsi, 0, nullptr, 0x800000120001), -1);
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpVbcm, 0, nullptr, 5ull << 48 | 1ull << 32), -1);
  // A request that cannot be built takes the report down with it: not even the receiver report
  // goes out.
  EXPECT_TRUE(transport_.datagrams.empty());
  feedback_.send_payload_type = 96;
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpRpsi, 0, nullptr, 0x800000120001), 0);
  rtcp::Rpsi rpsi;
  ASSERT_TRUE(transport_.Find(0, 206, &rpsi));
  EXPECT_EQ(rpsi.picture_id(), 0x800000120001u);
  EXPECT_EQ(rpsi.payload_type(), 96);
  EXPECT_EQ(rpsi.media_ssrc(), kRemoteSsrc);
}

TEST_F(RtcpSenderTest, ExtendedReportCarriesReferenceTimeDlrrAndAllocationOnce) {
  sender_.SendRtcpXrReceiverReferenceTime(true);
  BitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 200000);
  allocation.SetBitrate(1, 2, 500000);
  sender_.SetVideoBitrateAllocation(allocation);
  feedback_.has_last_xr_rr = true;
  // In order: SSRC, last RR and the delay since it.
  feedback_.last_xr_rr = {kRemoteSsrc, 0x1234, 0x56};
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  EXPECT_EQ(transport_.Types(0), "201 207");
  rtcp::ExtendedReports xr;
  ASSERT_TRUE(transport_.Find(0, 207, &xr));
  EXPECT_TRUE(xr.rrtr().has_value());
  ASSERT_EQ(xr.dlrr().sub_blocks().size(), 1u);
  EXPECT_EQ(xr.dlrr().sub_blocks()[0].last_rr, 0x1234u);
  ASSERT_TRUE(xr.target_bitrate().has_value());
  const auto& layers = xr.target_bitrate()->GetTargetBitrates();
  ASSERT_EQ(layers.size(), 2u);
  // Two layers were set, so index 1 is the second: spatial 1, temporal 2, with 500000 bps carried
  // as 500 kbps.
  EXPECT_EQ(layers[1].spatial_layer, 1);
  EXPECT_EQ(layers[1].temporal_layer, 2);
  EXPECT_EQ(layers[1].target_bitrate_kbps, 500u);

  // The second report still has an extended report packet, because the reference time stays
  // enabled, while the allocation was used up by the first.
  feedback_.has_last_xr_rr = false;
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  rtcp::ExtendedReports second;
  ASSERT_TRUE(transport_.Find(1, 207, &second));
  EXPECT_FALSE(second.target_bitrate().has_value());  // the allocation goes once
}

// Answers the sender's question about the bounding set with whatever the test last put in `set`.
// `owner` stays false throughout.
class FixedBoundingSet : public RTCPSender::ModuleRtpRtcp {
 public:
  std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner) override {
    *tmmbr_owner = owner;
    return set;
  }
  std::vector<rtcp::TmmbItem> set;
  bool owner = false;
};

TEST_F(RtcpSenderTest, TmmbrGoesOnlyWhenItWouldBoundTheSender) {
  FixedBoundingSet module;
  feedback_.module = &module;
  sender_.SetTMMBRStatus(true);
  sender_.SetTargetBitrate(300000);
  EXPECT_TRUE(sender_.TMMBR());
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);  // nothing bounds yet
  EXPECT_EQ(transport_.Types(0), "201 205/3");

  module.set = {rtcp::TmmbItem(0x99, 300000, 0)};  // the same request is in force
  // When the request is held back the whole compound is dropped, so this send and the next with -1
  // leave no datagram.
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), -1);
  module.set = {rtcp::TmmbItem(0x99, 100000, 0)};  // a lower bound: ours would not count
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), -1);
  // Our 300000 is below this bound, so it would become the limit and is sent.
  module.set = {rtcp::TmmbItem(0x99, 900000, 0)};
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  sender_.SetTMMBRStatus(false);
  EXPECT_FALSE(sender_.TMMBR());
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpReport), 0);
  // The sends with no bound, with the 900000 bound and with TMMBR off; index 2 is therefore the
  // last one.
  ASSERT_EQ(transport_.datagrams.size(), 3u);
  EXPECT_EQ(transport_.Types(2), "201");
}

TEST_F(RtcpSenderTest, TimeToSendHandlesTheMillisecondWrap) {
  // Time has to jump backwards here, so the test sets it directly.
  class ManualClock : public rtcore::Clock {
   public:
    int64_t NowMillis() const override { return now_ms; }
    int64_t NowMicros() const override { return now_ms * 1000; }
    rtcore::NtpTime NowNtp() const override { return rtcore::NtpTime(1, 0); }
    int64_t NowNtpMillis() const override { return now_ms; }
    timeval NowTimeval() const override { return timeval{}; }
    int64_t now_ms = 0xFFFF0100 - 500;
  } clock;
  RTCPSender sender(false, &clock, nullptr, nullptr, nullptr, &transport_, nullptr, 0, nullptr);
  sender.ConfigureRtcpMode(RtcpMode::kCompound);  // next report at 0xFFFF0100
  EXPECT_FALSE(sender.TimeToSendRTCPReport());
  // Far below the due time of 0xFFFF0100, yet the report counts as due: a small value against a
  // due time near the top of 32 bits is read as a wrap. At 0xFFFF that reading no longer applies.
  clock.now_ms = 100;
  EXPECT_TRUE(sender.TimeToSendRTCPReport());
  clock.now_ms = 0xFFFF;
  EXPECT_FALSE(sender.TimeToSendRTCPReport());
  sender.ConfigureRtcpMode(RtcpMode::kOff);
  EXPECT_FALSE(sender.TimeToSendRTCPReport());
}

void RecordRelay(const char* media_kind, uint8_t value, uint32_t remote_ssrc, const uint8_t* rr,
                 size_t rr_length, void* context) {
  auto* relayed = static_cast<std::vector<std::string>*>(context);
  rtcp::CommonHeader header;
  rtcp::ReceiverReport report;
  const bool ok = header.Parse(rr, rr_length) && report.Parse(header);
  relayed->push_back(std::string(media_kind) + " " + std::to_string(value) + " " +
                     std::to_string(remote_ssrc) + " " +
                     std::to_string(ok ? report.report_blocks().size() : 99));
}

TEST_F(RtcpSenderTest, RealSequenceNumberReportsGoToTheRelay) {
  std::vector<std::string> relayed;
  shared_.rr_relay = &RecordRelay;
  ScopedSwitch<bool> real_sn(&QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal, true);
  // The fixture's sender has no relay context and another FEC type, so this test needs its own.
  RTCPSender sender(false, &clock_, statistics_.get(), nullptr, nullptr, &transport_, &relayed,
                    kExtendedFecMode, &shared_);
  Configure(&sender);
  EXPECT_EQ(sender.SendRTCP(feedback_, kRtcpReport), 0);  // nothing received: no relay
  ReceiveFrom(0x1000);
  for (uint16_t real_sn = 100; real_sn < 110; ++real_sn) {
    statistics_->RRIncomingPacket(real_sn, 0x1000, 1);
  }
  clock_.AdvanceTimeMilliseconds(301);  // settled
  EXPECT_EQ(sender.SendRTCP(feedback_, kRtcpReport), 0);
  // Kind, value, remote SSRC 0x22 in decimal and one report block. The single entry also shows
  // that the first report was not relayed.
  EXPECT_EQ(relayed, std::vector<std::string>{"video 0 34 1"});
  rtcp::ReceiverReport sent;
  // Index 1, because the report sent before anything was received is datagram 0. With the blocks
  // gone to the relay, the transport gets a receiver report with no blocks and a sender SSRC of 0.
  ASSERT_TRUE(transport_.Find(1, 201, &sent));
  EXPECT_EQ(sent.sender_ssrc(), 0u);
  EXPECT_TRUE(sent.report_blocks().empty());
}

TEST_F(RtcpSenderTest, StoppingToSendSaysBye) {
  EXPECT_EQ(sender_.SetSendingStatus(feedback_, true), 0);
  sender_.SetLastRtpTime(1000, -1, 96);
  EXPECT_EQ(sender_.SetSendingStatus(feedback_, false), 0);
  ASSERT_EQ(transport_.datagrams.size(), 1u);
  // The BYE follows a receiver report, not a sender report (200), as sending is already off when
  // the compound is built.
  EXPECT_EQ(transport_.Types(0), "201 203");
}

TEST_F(RtcpSenderTest, StandaloneSendsLeaveTheReportAlone) {
  rtcp::Snfs snfs;
  sender_.ConfigureRtcpMode(RtcpMode::kOff);
  EXPECT_FALSE(sender_.SendSnfsAck({7, kRemoteSsrc, 1}));
  sender_.ConfigureRtcpMode(RtcpMode::kCompound);
  EXPECT_TRUE(sender_.SendSnfsAck({7, kRemoteSsrc, 1}));
  // Only one datagram: the acknowledgement tried while RTCP was off never reached the transport.
  ASSERT_EQ(transport_.datagrams.size(), 1u);
  // No 201 in front, unlike feedback requested through SendRTCP.
  EXPECT_EQ(transport_.Types(0), "206/16");
  transport_.accept = false;
  EXPECT_FALSE(sender_.SendSnfsAck({8, kRemoteSsrc, 1}));
  // A refusal by the transport also reaches callers of SendRTCP, as -1.
  EXPECT_EQ(sender_.SendRTCP(feedback_, kRtcpPli), -1);
}

}  // namespace
}  // namespace rtcore_qos
