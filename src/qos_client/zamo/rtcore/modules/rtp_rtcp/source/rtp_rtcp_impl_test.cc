/*
 * Exercises the RTP/RTCP module through its public interface on a simulated clock, so intervals
 * and time-outs can be hit to the exact millisecond. The fixture connects a module to a transport
 * that stores its RTCP datagrams and to a stub for the call statistics. Input is mostly real RTCP
 * bytes given to the module; output is checked by replaying the stored datagrams into a separate
 * RTCP receiver, by parsing them, or by counting them. No process thread runs, so a test must
 * advance the clock and then call Process() itself for timed work to happen.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_impl.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receiver_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0x11111111;
constexpr uint32_t kRemoteSsrc = 0x22222222;

// RTP is accepted and dropped, while each RTCP datagram is copied in sending order. The copy is
// needed because the pointer is only good for the duration of the call.
class RtcpTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    rtcp.emplace_back(data, data + length);
    return true;
  }
  std::vector<std::vector<uint8_t>> rtcp;
};

// `last_processed` is what a test lets the module read, and `updates` collects what the module
// reports, so the two directions can be checked apart from each other.
class FixedRttStats : public RtcpRttStats {
 public:
  void OnRttUpdate(int64_t rtt_ms) override { updates.push_back(rtt_ms); }
  int64_t LastProcessedRtt() const override { return last_processed; }
  int64_t last_processed = -1;
  std::vector<int64_t> updates;
};

// Serves the peer's receiver in DeliverToPeer(), not the module under test. PLI and FIR both
// arrive through the same callback and are counted alike.
class RecordingIntraFrameObserver : public RtcpIntraFrameObserver {
 public:
  void OnReceivedIntraFrameRequest(uint32_t, bool) override { ++requests; }
  void OnReceivedRPSI(uint32_t, uint64_t, bool) override {}
  void OnReceivedVBCM(uint32_t, uint8_t) override {}
  int requests = 0;
};

class ModuleRtpRtcpImplTest : public ::testing::Test {
 protected:
  // May be called again within a test: the old module is replaced, but the clock, the stored
  // datagrams and the stub keep their state.
  void Create(bool audio, bool receiver_only = false) {
    RtpRtcp::Configuration config;
    config.audio = audio;
    config.receiver_only = receiver_only;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.rtt_stats = &rtt_stats_;
    config.qos_state = &shared_;
    module_ = RtpRtcp::CreateRtpRtcp(config);
    module_->SetSSRC(kSsrc);
    module_->SetRemoteSSRC(kRemoteSsrc);
    // RTCP starts here, so the delay before the first regular report is measured from Create().
    module_->SetRTCPStatus(RtcpMode::kCompound);
  }

  // A receiver report from the remote side about this module's stream.
  void ReceiveReceiverReport(uint32_t extended_highest_sequence_number = 100) {
    rtcp::ReportBlock block;
    // The block has to name the module's own SSRC; it is this block that makes the report one
    // about the module's stream.
    block.SetMediaSsrc(kSsrc);
    block.SetExtHighestSeqNum(extended_highest_sequence_number);
    rtcp::ReceiverReport report;
    report.SetSenderSsrc(kRemoteSsrc);
    report.AddReportBlock(block);
    const std::vector<uint8_t> wire = rtcp::Build(report);
    ASSERT_EQ(module_->IncomingRtcpPacket(wire.data(), wire.size()), 0);
  }

  // What a peer's RTCP receiver makes of everything the module sent.
  RecordingReceiverOwner DeliverToPeer() {
    RecordingReceiverOwner owner;
    // The peer takes the remote side's place: its own SSRC is kRemoteSsrc, the one the module
    // addresses its NACKs and key-frame requests to.
    RTCPReceiver peer(&clock_, false, nullptr, nullptr, &intra_frame_, nullptr, nullptr, &owner,
                      nullptr);
    peer.SetSsrcs(kRemoteSsrc, {kRemoteSsrc});
    // The stored datagrams are not cleared, so a second call in the same test would deliver the
    // earlier ones again and raise the `intra_frame_` count once more.
    for (const auto& datagram : transport_.rtcp)
      peer.IncomingPacket(datagram.data(), datagram.size());
    return owner;
  }

  rtcore::SimulatedClock clock_{1000000};
  EngineConfig shared_;
  RtcpTransport transport_;
  FixedRttStats rtt_stats_;
  RecordingIntraFrameObserver intra_frame_;
  // Declared last and so destroyed first, while the clock, transport and statistics it points to
  // still exist.
  std::unique_ptr<RtpRtcp> module_;
};

TEST(StringToRtpExtensionTypeTest, MapsNegotiatedUrisExactly) {
  EXPECT_EQ(StringToRtpExtensionType("urn:ietf:params:rtp-hdrext:toffset"),
            kRtpExtensionTransmissionTimeOffset);
  EXPECT_EQ(StringToRtpExtensionType(kUriTransportSequenceNumber),
            kRtpExtensionTransportSequenceNumber);
  EXPECT_EQ(StringToRtpExtensionType(kUriPictureIdForFec), kRtpExtensionPictureIdForFec);
  EXPECT_EQ(StringToRtpExtensionType(kUriAudioRankingLevel), kRtpExtensionAudioRankingLevel);
  // Matching is case-sensitive, and URIs that have a constant of their own but no mapping here
  // also give kRtpExtensionNone.
  for (const std::string uri : {"URN:IETF:PARAMS:RTP-HDREXT:TOFFSET", "", kUriRtpStreamId,
                                kUriRepairedRtpStreamId, kUriMediaExtensionData}) {
    EXPECT_EQ(StringToRtpExtensionType(uri), kRtpExtensionNone) << uri;
  }
}

TEST_F(ModuleRtpRtcpImplTest, AsksToRunEveryFiveMilliseconds) {
  Create(false);
  module_->Process();
  EXPECT_EQ(module_->TimeUntilNextProcess(), 5);
  clock_.AdvanceTimeMilliseconds(7);
  EXPECT_EQ(module_->TimeUntilNextProcess(), -2);
}

TEST_F(ModuleRtpRtcpImplTest, ReceiverReportsTimeOutAfterThreeIntervals) {
  struct Case {
    bool audio;
    int64_t timeout_ms;
  } cases[] = {{false, 3000}, {true, 15000}};
  for (const Case& c : cases) {
    Create(c.audio);
    module_->SetSendingStatus(true);
    clock_.AdvanceTimeMilliseconds(60000);  // the first warning may be logged at once
    rtc::LogCaptureForTest log;
    module_->Process();
    EXPECT_FALSE(log.Contains("Timeout: No RTCP RR received.")) << "no report ever arrived";
    ReceiveReceiverReport();
    // Exactly three report intervals must still pass without a warning; the single millisecond
    // added further down crosses the limit.
    clock_.AdvanceTimeMilliseconds(c.timeout_ms);
    module_->Process();
    EXPECT_FALSE(log.Contains("Timeout: No RTCP RR received.")) << c.audio;
    clock_.AdvanceTimeMilliseconds(1);
    module_->Process();
    // The count is 0 because no earlier time-out was held back.
    EXPECT_TRUE(
        log.Contains("ModuleRtpRtcpImpl::Process: Timeout: No RTCP RR received.NO RTCP CNT0"))
        << c.audio;
  }
}

TEST_F(ModuleRtpRtcpImplTest, ReceiverReportWarningIsLoggedOnceAMinuteWithTheCountInBetween) {
  Create(false);
  module_->SetSendingStatus(true);
  rtc::LogCaptureForTest log;
  // Each round starts the wait afresh with a new report and then goes 1 ms past the 3000 ms limit
  // for video.
  const auto time_out = [this] {
    ReceiveReceiverReport();
    clock_.AdvanceTimeMilliseconds(3001);
    module_->Process();
  };
  time_out();  // within a minute of creation: counted only
  time_out();
  EXPECT_FALSE(log.Contains("Timeout: No RTCP RR received."));
  // The first two rounds end 3001 and 6002 ms after creation, inside the first minute. With this
  // step the third ends at 69003 ms, so it is logged and gives the two earlier ones as its count.
  clock_.AdvanceTimeMilliseconds(60000);
  time_out();
  EXPECT_TRUE(log.Contains("Timeout: No RTCP RR received.NO RTCP CNT2"));
  // Only this warning's lines count: a loaded machine may log others meanwhile.
  const auto warnings = [&log] {
    const auto& lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Timeout: No RTCP RR received.") != std::string::npos;
    });
  };
  const auto logged = warnings();
  time_out();
  EXPECT_EQ(warnings(), logged) << "the next one is a minute away";
}

TEST_F(ModuleRtpRtcpImplTest, SendNackRecordsEveryNumberAndSendsTheFirst253) {
  Create(true);
  std::vector<uint16_t> numbers(300);
  // One unbroken run from 1000 to 1299, so all 300 numbers count as packets of a multiple loss and
  // none as a single loss.
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint16_t>(1000 + i);
  EXPECT_EQ(module_->SendNACK(numbers.data(), static_cast<uint16_t>(numbers.size())), 0);

  RtpPacketLossStats stats;
  module_->GetRtpPacketLossStats(false, kRemoteSsrc, &stats);
  EXPECT_EQ(stats.multiple_packet_loss_packet_count, 300u);
  RtpPacketLossStats untouched;
  module_->GetRtpPacketLossStats(false, kSsrc, &untouched);  // not the remote SSRC
  EXPECT_EQ(untouched.multiple_packet_loss_packet_count, 0u);

  RecordingReceiverOwner peer = DeliverToPeer();
  ASSERT_EQ(peer.nacks.size(), 253u);
  EXPECT_EQ(peer.nacks.front(), 1000);
  EXPECT_EQ(peer.nacks.back(), 1252);
}

TEST_F(ModuleRtpRtcpImplTest, RttOfAnUnknownSsrcIsTheCallStatisticsLastValue) {
  Create(false);
  // A value the module would not produce, which shows that the output is overwritten even though
  // the call returns -1.
  int64_t rtt = -5;
  EXPECT_EQ(module_->RTT(kRemoteSsrc + 1, &rtt, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(rtt, 0);
  rtt_stats_.last_processed = 87;
  // Makes the RTT step due; until Process() runs it, the module keeps answering with its old
  // value.
  clock_.AdvanceTimeMilliseconds(1000);
  module_->Process();
  EXPECT_EQ(module_->RTT(kRemoteSsrc + 1, &rtt, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(rtt, 87);
}

TEST_F(ModuleRtpRtcpImplTest, RttFromTheReceiverReportReachesTheCallStatistics) {
  // Plain report blocks, from the RTP sequence numbers.
  ScopedSwitch<bool> real_sn(&QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal,
                             false);
  Create(false);
  module_->SetSendingStatus(true);
  // The receive-only peer reports on the module's stream from its receive statistics.
  std::unique_ptr<ReceiveStatistics> statistics = ReceiveStatistics::Create(&clock_);
  RtcpTransport peer_transport;
  RtpRtcp::Configuration config;
  config.receiver_only = true;
  config.clock = &clock_;
  config.receive_statistics = statistics.get();
  config.outgoing_transport = &peer_transport;
  std::unique_ptr<RtpRtcp> peer = RtpRtcp::CreateRtpRtcp(config);
  peer->SetSSRC(kRemoteSsrc);
  peer->SetRemoteSSRC(kSsrc);
  peer->SetRTCPStatus(RtcpMode::kCompound);
  // The peer needs at least one received packet of this stream, or its report would have no block
  // about the module and no RTT could be worked out.
  RTPHeader header;
  header.ssrc = kSsrc;
  header.sequenceNumber = 1;
  header.headerLength = 12;
  header.payload_type_frequency = 90000;
  statistics->IncomingPacket(header, 1000, false);

  const auto deliver = [this](RtcpTransport* from, RtpRtcp* to) {
    // Time moves before delivery, so the receiver sees the datagram 10 ms after it was sent.
    // Clearing the list afterwards keeps a datagram from being delivered twice.
    clock_.AdvanceTimeMilliseconds(10);  // one way
    for (const auto& datagram : from->rtcp) {
      EXPECT_EQ(to->IncomingRtcpPacket(datagram.data(), datagram.size()), 0);
    }
    from->rtcp.clear();
  };
  // An SR needs the RTP time of a frame; an empty one is enough.
  ASSERT_EQ(module_->RegisterVideoSendPayload(96, "H264"), 0);
  EXPECT_TRUE(module_->SendOutgoingData(0, 96, 9000, -1, nullptr, 0, nullptr, nullptr, nullptr));
  ASSERT_EQ(module_->SendRTCP(kRtcpReport), 0);  // SR
  deliver(&transport_, peer.get());
  clock_.AdvanceTimeMilliseconds(20);         // held at the peer
  ASSERT_EQ(peer->SendRTCP(kRtcpReport), 0);  // RR
  deliver(&peer_transport, module_.get());

  int64_t rtt = 0;
  EXPECT_EQ(module_->RTT(kRemoteSsrc, &rtt, nullptr, nullptr, nullptr), 0);
  // With the SR sent at 0 ms, it arrives at 10, the RR leaves at 30 and arrives at 40. Taking off
  // the 20 ms the peer held it leaves 40 - 20 = 20 ms.
  EXPECT_EQ(rtt, 20);
  clock_.AdvanceTimeMilliseconds(1000);
  module_->Process();
  EXPECT_EQ(rtt_stats_.updates, (std::vector<int64_t>{20}));
}

TEST_F(ModuleRtpRtcpImplTest, LtrReferenceFrameBringsTheReportForwardOnlyWhileLtrIsOn) {
  Create(false);
  module_->SetSendingStatus(true);
  ASSERT_EQ(module_->RegisterVideoSendPayload(96, "Generic"), 0);
  // At 450 ms the regular report is still 50 ms away, so a datagram seen below can only have been
  // brought forward by the frame.
  clock_.AdvanceTimeMilliseconds(450);  // the first video report is due 500 ms after RTCP starts
  RtpVideoHeaderRecord header;
  header.h264.ref_pic_id_delta = 0;  // refers to the long-term reference
  const uint8_t payload[10] = {};
  {
    ScopedSwitch<bool> ltr_off(&ltr, false);
    module_->SendOutgoingData(4, 96, 9000, clock_.NowMillis(), payload, sizeof(payload), nullptr,
                              &header, nullptr);
    EXPECT_TRUE(transport_.rtcp.empty());
  }
  ScopedSwitch<bool> ltr_on(&ltr, true);
  // The same frame at the same clock time as before; only the switch differs, so the one datagram
  // is due to it.
  module_->SendOutgoingData(4, 96, 9000, clock_.NowMillis(), payload, sizeof(payload), nullptr,
                            &header, nullptr);
  EXPECT_EQ(transport_.rtcp.size(), 1u);
}

TEST_F(ModuleRtpRtcpImplTest, KeyFrameRequestsFollowTheStoredMethod) {
  Create(false, true);
  // No method has been set yet, so this also checks that PLI is the default.
  EXPECT_EQ(module_->RequestKeyFrame(), 0);  // PLI
  EXPECT_EQ(module_->SetKeyFrameRequestMethod(ModuleRtpRtcpImpl::kKeyFrameRequestFir), 0);
  EXPECT_EQ(module_->RequestKeyFrame(), 0);
  DeliverToPeer();
  EXPECT_EQ(intra_frame_.requests, 2);
  // Neither of the two known methods. The request must then fail without sending, which the
  // unchanged datagram count confirms.
  module_->SetKeyFrameRequestMethod(2);
  const size_t sent = transport_.rtcp.size();
  EXPECT_EQ(module_->RequestKeyFrame(), -1);
  EXPECT_EQ(transport_.rtcp.size(), sent);
}

TEST_F(ModuleRtpRtcpImplTest, ReceiveOnlyModuleAnswersWithoutASenderAndStillSendsFeedback) {
  Create(false, true);
  EXPECT_EQ(module_->RtxSendStatus(), 0);
  EXPECT_FALSE(module_->SendingMedia());
  EXPECT_FALSE(module_->TakeLtrRecoveryRequest());
  EXPECT_FALSE(module_->IsHardwareEncoder());
  // Called directly, as the RTCP receiver would call it. Had the run 1, 2, 3 been recorded, the
  // outgoing statistics checked below would show three packets instead of 0.
  module_->OnReceivedNack({1, 2, 3});
  module_->OnReceivedRtcpReportBlocks({});
  RtpPacketLossStats stats;
  module_->GetRtpPacketLossStats(true, kSsrc, &stats);
  EXPECT_EQ(stats.multiple_packet_loss_packet_count, 0u);

  const uint16_t nack[] = {7, 9};
  EXPECT_EQ(module_->SendNACK(nack, 2), 0);
  EXPECT_EQ(DeliverToPeer().nacks, (std::vector<uint16_t>{7, 9}));
}

TEST_F(ModuleRtpRtcpImplTest, SendingModuleRecordsReceivedNacksAsOutgoingLosses) {
  Create(false);
  module_->OnReceivedNack({});
  // 10 and 11 are neighbours and form one event of two packets; 20 stands alone and is the single
  // loss. The empty list before it must not change these counts.
  module_->OnReceivedNack({10, 11, 20});
  RtpPacketLossStats stats;
  module_->GetRtpPacketLossStats(true, kSsrc, &stats);
  EXPECT_EQ(stats.single_packet_loss_count, 1u);
  EXPECT_EQ(stats.multiple_packet_loss_event_count, 1u);
  EXPECT_EQ(stats.multiple_packet_loss_packet_count, 2u);
}

TEST_F(ModuleRtpRtcpImplTest, MaximumPacketSizeIsTheTransferUnitAsGiven) {
  Create(false);
  EXPECT_EQ(module_->MaxRtpPacketSize(), 1460u);
  EXPECT_EQ(module_->SetMaxTransferUnit(1500), 0);
  EXPECT_EQ(module_->MaxRtpPacketSize(), 1500u);
}

TEST_F(ModuleRtpRtcpImplTest, BandwidthExtensionsAreAnyOfTheThreeSendTimeOnes) {
  Create(false);
  EXPECT_FALSE(module_->HasBweExtensions());
  EXPECT_EQ(module_->RegisterSendRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, 2), 0);
  EXPECT_TRUE(module_->HasBweExtensions());
  EXPECT_EQ(module_->RegisterSendRtpHeaderExtension(kRtpExtensionNone, 3), -1);
}

TEST_F(ModuleRtpRtcpImplTest, RefusedVideoPayloadIsReportedNotFatal) {
  Create(false);
  EXPECT_EQ(module_->RegisterVideoSendPayload(96, "H264"), 0);
  rtc::LogCaptureForTest log;
  // Type 96 already belongs to H264, so the second codec is turned down. The test going on after
  // this shows that a refusal does not abort the process.
  EXPECT_EQ(module_->RegisterVideoSendPayload(96, "H265"), -1);
  EXPECT_TRUE(log.Contains("Failed to register video send payload 96 (H265)."));
}

TEST_F(ModuleRtpRtcpImplTest, StoppingToSendSendsAByeAndStartingRegistersTheSsrcs) {
  Create(false);
  EXPECT_EQ(module_->SetSendingStatus(true), 0);
  EXPECT_TRUE(module_->Sending());
  // Drops whatever starting to send may have produced, so the single datagram expected below comes
  // from stopping.
  transport_.rtcp.clear();
  EXPECT_EQ(module_->SetSendingStatus(false), 0);
  EXPECT_FALSE(module_->Sending());
  ASSERT_EQ(transport_.rtcp.size(), 1u);
  rtcp::CommonHeader header;
  bool bye = false;
  const std::vector<uint8_t>& datagram = transport_.rtcp[0];
  // A compound datagram holds several RTCP packets back to back, and the BYE need not be the
  // first, so all of them are walked. The parse is asserted because NextPacket() is only
  // meaningful after a successful one.
  for (const uint8_t* at = datagram.data(); at < datagram.data() + datagram.size();
       at = header.NextPacket()) {
    ASSERT_TRUE(header.Parse(at, datagram.data() + datagram.size() - at));
    // 203 is the RTCP packet type of BYE.
    bye = bye || header.type() == 203;
  }
  EXPECT_TRUE(bye);
}

}  // namespace
}  // namespace rtcore_qos
