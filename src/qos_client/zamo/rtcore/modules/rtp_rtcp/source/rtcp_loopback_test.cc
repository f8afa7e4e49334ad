// Two endpoints, each with receive statistics, an RTCP receiver and an RTCP sender, exchange
// RTCP over a loopback transport with a fixed one-way delay on a simulated clock. Each endpoint
// does what its RTP/RTCP module would: fill the feedback state, send reports when due, and
// serve the receiver's owner calls.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kOneWayDelayMs = 25;
constexpr uint32_t kSsrcA = 0x0A;
constexpr uint32_t kSsrcB = 0x0B;
constexpr int64_t kFrameIntervalMs = 33;

class Endpoint;

// Datagrams in flight, delivered after the fixed delay.
class Link {
 public:
  explicit Link(rtcore::Clock* clock) : clock_(clock) {}
  void Send(Endpoint* to, const uint8_t* data, size_t length) {
    // The bytes are copied because the sender's buffer need not outlive the call. With one fixed
    // delay, appending keeps the queue sorted by arrival time.
    in_flight_.push_back({clock_->NowMillis() + kOneWayDelayMs, to, {data, data + length}});
  }
  // Defined after Endpoint, whose full type it needs in order to call Incoming.
  void DeliverDue();

 private:
  struct Datagram {
    int64_t arrival_ms;
    Endpoint* to;
    std::vector<uint8_t> bytes;
  };
  rtcore::Clock* const clock_;
  std::deque<Datagram> in_flight_;
};

// Plays three roles for its own receiver and sender: the owner the receiver reports to, the module
// the sender queries, and the transport that puts datagrams on the link.
class Endpoint : public RTCPReceiver::ModuleRtpRtcp,
                 public RTCPSender::ModuleRtpRtcp,
                 public Transport {
 public:
  Endpoint(rtcore::Clock* clock, Link* link, uint32_t ssrc, uint32_t remote_ssrc)
      : clock_(clock), link_(link), ssrc_(ssrc) {
    // Members are already initialized when the body runs, so GetFeedbackState can query receiver_
    // here. It finds no peer report yet.
    receiver_.SetSsrcs(ssrc, {ssrc});
    receiver_.SetRemoteSSRC(remote_ssrc);
    sender_.SetSSRC(ssrc);
    sender_.SetRemoteSSRC(remote_ssrc);
    sender_.SetCNAME("endpoint");
    sender_.ConfigureRtcpMode(RtcpMode::kCompound);
    sender_.SetSendingStatus(GetFeedbackState(), true);
  }
  // Both ends must be connected before the first Process, because SendFrame dereferences peer_ and
  // outgoing datagrams are addressed to it.
  void ConnectTo(Endpoint* peer) { peer_ = peer; }

  // What the module hands the sender before each send.
  RTCPSender::FeedbackState GetFeedbackState() {
    RTCPSender::FeedbackState state;
    state.send_payload_type = 96;
    state.packets_sent = packets_sent_;
    state.media_bytes_sent = packets_sent_ * 1000;
    uint32_t ntp_secs = 0, ntp_frac = 0;
    // While NTP returns false, remote_sr keeps its default value.
    if (receiver_.NTP(&ntp_secs, &ntp_frac, &state.last_rr_ntp_secs, &state.last_rr_ntp_frac,
                      nullptr)) {
      // Keeps the middle 32 bits of the 64-bit NTP time, the form report blocks use to name the
      // last sender report. Seconds 0x12345678 and fraction 0x9ABCDEF0 give 0x56789ABC.
      state.remote_sr = ((ntp_secs & 0xFFFF) << 16) + (ntp_frac >> 16);
    }
    RTCPReceiver::ReceiveTimeInfo xr;
    state.has_last_xr_rr = receiver_.LastReceivedXrReferenceTimeInfo(&xr);
    // Copied whether or not a time was received; has_last_xr_rr tells the two cases apart.
    state.last_xr_rr = {xr.ssrc, xr.last_rr, xr.delay_since_last_rr};
    // Lets the sender call back into BoundingSet below.
    state.module = this;
    return state;
  }

  // One millisecond of the module: a video frame every 33 ms, a report when due.
  void Process() {
    const int64_t now = clock_->NowMillis();
    // Frames fall on multiples of 33 of the absolute clock, not of the time since the start: from
    // 1000000 ms the first is at 1000032. The frame goes before the report so that a report in the
    // same millisecond counts it.
    if (now % kFrameIntervalMs == 0) SendFrame();
    if (sender_.TimeToSendRTCPReport()) {
      EXPECT_EQ(sender_.SendRTCP(GetFeedbackState(), kRtcpReport), 0);
      report_times_ms.push_back(now);
    }
  }
  void Incoming(const std::vector<uint8_t>& datagram) {
    // Every datagram on the link comes from the other endpoint's sender, so a refusal means that
    // the two sides disagree on the format.
    EXPECT_TRUE(receiver_.IncomingPacket(datagram.data(), datagram.size()));
  }

  // RTCPReceiver::ModuleRtpRtcp
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) override {
    // The receiver computes the bounding set and the sender announces it, so the owner passes it
    // across.
    sender_.SetTmmbn(std::move(bounding_set));
  }
  // Runs inside IncomingPacket, so the reply is queued on the link while a datagram is still being
  // handled.
  void OnRequestSendReport() override { sender_.SendRTCP(GetFeedbackState(), kRtcpSr); }
  bool TakeNackResponseTimeout() override { return false; }
  bool IsHardwareEncoder() override { return false; }
  void OnReceivedNack(const std::vector<uint16_t>& sequence_numbers) override {
    // Appends, so the list gathers the numbers of all NACKs received during the test.
    nacks.insert(nacks.end(), sequence_numbers.begin(), sequence_numbers.end());
  }
  void OnReceivedRtcpReportBlocks(const ReportBlockList&) override {}
  void OnReceivedSnfs(const rtcp::Snfs&) override {}
  // RTCPSender::ModuleRtpRtcp
  std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner) override {
    // The reverse path of SetTmmbn: the sender asks and the receiver's state answers.
    return receiver_.BoundingSet(tmmbr_owner);
  }
  // Transport
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return false; }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    link_->Send(peer_, data, length);
    return true;
  }

  RTCPReceiver& receiver() { return receiver_; }
  RTCPSender& sender() { return sender_; }

  RecordingIntraFrameObserver intra;
  RecordingBandwidthObserver bandwidth;
  RecordingTransportFeedbackObserver transport_feedback;
  std::vector<uint16_t> nacks;
  std::vector<int64_t> report_times_ms;

 private:
  // The frame's RTP packet reaches the peer's receive statistics.
  void SendFrame() {
    // Raised before use, so sequence numbers start at 1 and run without gaps, and the peer sees no
    // loss.
    ++packets_sent_;
    // Milliseconds times 90 gives the 90 kHz RTP clock, and the cast wraps it to 32 bits as RTP
    // timestamps do. The header below uses the same value.
    sender_.SetLastRtpTime(static_cast<uint32_t>(clock_->NowMillis() * 90), -1, 96);
    RTPHeader header;
    header.ssrc = ssrc_;
    header.sequenceNumber = static_cast<uint16_t>(packets_sent_);
    header.timestamp = static_cast<uint32_t>(clock_->NowMillis() * 90);
    header.headerLength = 12;
    header.payload_type_frequency = 90000;
    // Bypasses the link, so media arrives without delay and only RTCP takes the 25 ms.
    peer_->statistics_->IncomingPacket(header, 1000, false);
  }

  rtcore::Clock* const clock_;
  Link* const link_;
  const uint32_t ssrc_;
  Endpoint* peer_ = nullptr;
  uint32_t packets_sent_ = 0;
  // Members are initialized in declaration order: clock_ must come before this, and this before
  // sender_, which takes the raw pointer. The observers above must likewise precede receiver_.
  std::unique_ptr<ReceiveStatistics> statistics_ = ReceiveStatistics::Create(clock_);
  RTCPReceiver receiver_{clock_,  false, nullptr, &bandwidth, &intra, &transport_feedback,
                         nullptr, this,  nullptr};
  RTCPSender sender_{false, clock_, statistics_.get(), nullptr, nullptr, this, nullptr, 0, nullptr};
};

void Link::DeliverDue() {
  // The front is the earliest arrival, so the loop can stop at the first datagram that is not yet
  // due.
  while (!in_flight_.empty() && in_flight_.front().arrival_ms <= clock_->NowMillis()) {
    Datagram datagram = std::move(in_flight_.front());
    // Removed before delivery because Incoming may send a reply through this same queue. Such a
    // reply is due 25 ms later and does not prolong the loop.
    in_flight_.pop_front();
    datagram.to->Incoming(datagram.bytes);
  }
}

class RtcpLoopbackTest : public ::testing::Test {
 protected:
  RtcpLoopbackTest() {
    a_.ConnectTo(&b_);
    b_.ConnectTo(&a_);
  }
  // Each millisecond delivers before it processes, so a report can already reflect what arrived in
  // that millisecond. A datagram sent at t is handed over at exactly t + 25.
  void RunFor(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMilliseconds(1);
      link_.DeliverDue();
      a_.Process();
      b_.Process();
    }
  }

  // Plain report blocks: no real-sequence-number window.
  ScopedSwitch<bool> real_sn_off_{&QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal,
                                  false};
  // In microseconds: the clock starts at 1000000 ms, the base subtracted from report times below.
  // It is declared with link_ ahead of the endpoints, which keep pointers to both.
  rtcore::SimulatedClock clock_{1000000000};
  Link link_{&clock_};
  Endpoint a_{&clock_, &link_, kSsrcA, kSsrcB};
  Endpoint b_{&clock_, &link_, kSsrcB, kSsrcA};
};

// Ten simulated seconds let sender reports go out and come back referenced in report blocks, from
// which each side derives its round trip.
TEST_F(RtcpLoopbackTest, RttIsThePathRoundTripAndReportsKeepTheirInterval) {
  RunFor(10000);
  for (Endpoint* endpoint : {&a_, &b_}) {
    int64_t last = 0, avg = 0, min = 0, max = 0;
    const uint32_t remote = endpoint == &a_ ? kSsrcB : kSsrcA;
    ASSERT_EQ(endpoint->receiver().RTT(remote, &last, &avg, &min, &max), 0);
    // 25 ms each way makes 50. The 1 ms of slack absorbs rounding in the report's time fields.
    EXPECT_NEAR(last, 2 * kOneWayDelayMs, 1);
    EXPECT_NEAR(min, 2 * kOneWayDelayMs, 1);
    EXPECT_NEAR(max, 2 * kOneWayDelayMs, 1);
    EXPECT_NEAR(endpoint->bandwidth.last_rtt_ms, 2 * kOneWayDelayMs, 1);

    const std::vector<int64_t>& times = endpoint->report_times_ms;
    // With the first report at 500 ms and gaps of at most 1500 ms, the seventh is due by 500 + 6 *
    // 1500 = 9500 ms, within the run.
    ASSERT_GE(times.size(), 7u);
    EXPECT_EQ(times[0] - 1000000, 500);  // the first report after switching RTCP on
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 500);
      EXPECT_LE(times[i] - times[i - 1], 1500);
    }
  }
}

// b_ sends each kind of feedback and a_ must hand it to its owner or the matching observer.
TEST_F(RtcpLoopbackTest, FeedbackReachesTheOwnerAndObservers) {
  RunFor(100);
  RTCPSender& b = b_.sender();
  const uint16_t nacks[] = {10, 11, 12};
  EXPECT_EQ(b.SendRTCP(b_.GetFeedbackState(), kRtcpNack, 3, nacks), 0);
  EXPECT_EQ(b.SendRTCP(b_.GetFeedbackState(), kRtcpPli), 0);
  // Separates the two key frame requests: the PLI reaches a_ at 125 ms and the FIR at 145 ms.
  RunFor(20);
  EXPECT_EQ(b.SendRTCP(b_.GetFeedbackState(), kRtcpFir), 0);
  EXPECT_EQ(b.SendRTCP(b_.GetFeedbackState(), kRtcpRpsi, 0, nullptr, 0x000000420001), 0);
  EXPECT_EQ(b.SendRTCP(b_.GetFeedbackState(), kRtcpVbcm, 0, nullptr,
                       5ull << 48 | 1ull << 32 | 1ull << 24),
            0);
  b.SetREMBStatus(true);
  // The estimate has no send call of its own here, yet must reach a_ within the 50 ms run below.
  b.SetREMBData(640000, {kSsrcA});
  rtcp::TransportFeedback feedback;
  feedback.SetSenderSsrc(kSsrcB);
  feedback.SetMediaSsrc(kSsrcA);
  // The media SSRC names the stream the feedback is about, which is the one a_ sends.
  feedback.SetBase(1, 0);
  feedback.AddReceivedPacket(1, 0);
  EXPECT_TRUE(b.SendFeedbackPacket(feedback));
  RunFor(2 * kOneWayDelayMs);

  EXPECT_EQ(a_.nacks, (std::vector<uint16_t>{10, 11, 12}));
  // The 10 is kSsrcA in decimal. The PLI and the FIR both surface as the same intra frame request,
  // hence two equal entries.
  const std::vector<std::string> intra = {"IFR 10 remote", "IFR 10 remote",
                                          "RPSI 10 0x420001 remote", "VBCM 10 2"};
  EXPECT_EQ(a_.intra.calls, intra);
  ASSERT_FALSE(a_.bandwidth.estimates.empty());
  EXPECT_EQ(a_.bandwidth.estimates.back(), 640000u);
  EXPECT_EQ(a_.transport_feedback.media_ssrcs, std::vector<uint32_t>{kSsrcA});
  // Feedback flows one way only, so nothing b_ sent may show up at its own observers.
  EXPECT_TRUE(b_.intra.calls.empty());
  EXPECT_TRUE(b_.nacks.empty());
}

}  // namespace
}  // namespace rtcore_qos
