// The send side of a call in a closed loop on the simulated clock: a video source that follows
// the bitrate the network observer last reported (up to 3 Mbit/s), an RTP/RTCP module paced by
// the transport controller's pacer, a bottleneck (drop-tail FIFO of 100 ms, 20 ms each way) and
// a receive-only peer whose remote estimator proxy returns transport feedback. The capacity
// steps from 2 Mbit/s to 500 kbit/s and back; BBR's target and the network verdict follow.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/remote_bitrate_estimator/remote_estimator_proxy.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSenderSsrc = 0x5e5e;
constexpr uint32_t kReceiverSsrc = 0x7e7e;
constexpr int kPayloadType = 97;
constexpr int kTransportSequenceId = 5;
constexpr int64_t kOneWayDelayUs = 20000;
// The longest wait a new packet may meet, given as time and not as bytes: 25000 bytes at 2 Mbit/s,
// but 6250 bytes at 500 kbit/s.
constexpr int64_t kQueueLimitUs = 100000;
constexpr int64_t kFrameIntervalMs = 33;
constexpr int64_t kMaxSourceBps = 3000000;
// Equal to the minimum bitrate given to transport_; the test checks the target against it in both
// capacity phases.
constexpr int64_t kFloorBps = 50000;

// Datagrams on the way: RTP through the bottleneck, RTCP with the fixed delay only.
class Network {
 public:
  explicit Network(rtcore::Clock* clock) : clock_(clock) {}

  // False when the bottleneck queue is full (drop tail).
  bool SendRtp(const uint8_t* data, size_t length) {
    const int64_t now_us = clock_->NowMicros();
    // The whole queue is modelled by one number, the time at which the link finishes the last
    // accepted packet. A packet starts then, or at once if the link is idle, and the difference is
    // its queueing delay.
    const int64_t start_us = std::max(now_us, link_free_us_);
    if (start_us - now_us > kQueueLimitUs) return false;
    // Bits divided by the rate, in microseconds: 1250 bytes take 5000 us at 2 Mbit/s and 20000 us
    // at 500 kbit/s. A dropped packet returns before this and takes no link time.
    link_free_us_ = start_us + static_cast<int64_t>(length) * 8 * 1000000 / capacity_bps_;
    Schedule(link_free_us_ + kOneWayDelayUs, Datagram{true, true, {data, data + length}});
    return true;
  }
  void SendRtcp(bool to_receiver, const uint8_t* data, size_t length) {
    Schedule(clock_->NowMicros() + kOneWayDelayUs,
             Datagram{to_receiver, false, {data, data + length}});
  }
  // Hands every due datagram to `deliver`.
  template <class Deliver>
  void DeliverDue(Deliver deliver) {
    // The map is ordered by arrival time and keeps insertion order for equal times, so datagrams
    // due together arrive in the order they were sent.
    while (!in_flight_.empty() && in_flight_.begin()->first <= clock_->NowMicros()) {
      // Moved out and erased before the call because `deliver` may cause new sends, which insert
      // into the same map. Those arrive at least 20 ms later, so they cannot prolong this loop.
      Datagram datagram = std::move(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      deliver(datagram.to_receiver, datagram.rtp, datagram.bytes);
    }
  }
  // Affects packets accepted from now on. Arrival times already computed and link_free_us_ keep
  // their values, so a backlog built at the old rate still drains at that rate.
  void set_capacity_bps(int64_t bps) { capacity_bps_ = bps; }

 private:
  struct Datagram {
    bool to_receiver;
    bool rtp;
    std::vector<uint8_t> bytes;
  };
  void Schedule(int64_t arrival_us, Datagram datagram) {
    in_flight_.emplace(arrival_us, std::move(datagram));
  }

  rtcore::Clock* const clock_;
  int64_t capacity_bps_ = 2000000;
  int64_t link_free_us_ = 0;
  std::multimap<int64_t, Datagram> in_flight_;
};

// The sender's outgoing transport: tells the congestion controller what left.
class SenderTransport : public Transport {
 public:
  SenderTransport(rtcore::Clock* clock, Network* network, SendSideCongestionController* cc)
      : clock_(clock), network_(network), cc_(cc) {}
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions& options) override {
    // The result is ignored on purpose of the model: a packet dropped at the bottleneck has still
    // left the sender, so it is reported as sent and its loss can show only through what the
    // receiver sends back.
    network_->SendRtp(data, length);
    SentPacketInfo info;
    info.rtp_sequence_number = options.sequence_number;
    info.ssrc = options.ssrc;
    info.packet_id = options.packet_id;
    info.send_time_ms = clock_->NowMillis();
    cc_->OnSentPacket(info);
    return true;
  }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    network_->SendRtcp(true, data, length);
    return true;
  }

 private:
  rtcore::Clock* const clock_;
  Network* const network_;
  SendSideCongestionController* const cc_;
};

// The peer's way out: RTCP goes back to the sender with the fixed delay, and RTP is refused
// because the peer only receives.
class ReceiverTransport : public Transport {
 public:
  explicit ReceiverTransport(Network* network) : network_(network) {}
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return false; }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    network_->SendRtcp(false, data, length);
    return true;
  }

 private:
  Network* const network_;
};

// The encoder's view of the network: the last reported bitrate.
class SourceObserver : public SendSideCongestionControllerObserver {
 public:
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t, uint8_t, bool, int64_t,
                        int64_t) override {
    bitrate_bps = target_bitrate_bps;
  }
  // The rate the source uses until the controller makes its first report.
  uint32_t bitrate_bps = 500000;
};

// Discards RTT reports and answers -1, the value CallStats also gives when it has no recent
// report.
class NullRttStats : public RtcpRttStats {
 public:
  void OnRttUpdate(int64_t) override {}
  int64_t LastProcessedRtt() const override { return -1; }
};

// Wires both ends of the call by hand. Media goes from sender_ through sender_side_ and network_
// to statistics_ and proxy_; RTCP returns through receiver_side_ and network_ into sender_, whose
// callbacks lead to the congestion controller. The controller then reports a bitrate to source_,
// which sets the size of the next frame.
class SendSideClosedLoopTest : public ::testing::Test {
 protected:
  SendSideClosedLoopTest() {
    sender_shared_.vyx_mode = 2;  // no Reed-Solomon coding
    // Null unless `enable_bbr` is 1. The fixture does not set that switch and uses the pointer
    // unchecked, so it must be 1 before the fixture is built.
    SendSideCongestionController* cc = transport_.send_side_cc();
    cc->RegisterNetworkObserver(&source_);
    // Allocated padding of 2 Mbit/s: the verdict's bandwidth threshold is 1 Mbit/s.
    cc->SetAllocatedSendBitrateLimits(50000, 2000000);

    RtpRtcp::Configuration config;
    config.clock = &clock_;
    config.outgoing_transport = &sender_side_;
    // These members close the loop on the sending side: packets wait in the shared pacer, take
    // their transport sequence numbers from the shared router, and feedback about them goes to the
    // observer of the same controller.
    config.paced_sender = transport_.packet_sender();
    config.transport_sequence_number_allocator = transport_.packet_router();
    config.transport_feedback_callback = transport_.transport_feedback_observer();
    config.bandwidth_callback = bbr_cc();
    config.rtt_stats = &rtt_stats_;
    config.retransmission_rate_limiter = cc->GetRetransmissionRateLimiter();
    config.qos_state = &sender_shared_;
    config.send_stream_settings = &send_settings_;
    sender_ = RtpRtcp::CreateRtpRtcp(config);
    sender_->SetSSRC(kSenderSsrc);
    sender_->SetRemoteSSRC(kReceiverSsrc);
    sender_->SetRTCPStatus(RtcpMode::kCompound);
    EXPECT_EQ(sender_->RegisterVideoSendPayload(kPayloadType, "I420"), 0);
    // The identifier must match the one registered in map_ below, or the receiving side could not
    // find the transport sequence number when it parses a packet.
    EXPECT_EQ(sender_->RegisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                                      kTransportSequenceId),
              0);
    sender_->SetSendingStatus(true);
    transport_.packet_router()->AddSendRtpModule(sender_.get());

    RtpRtcp::Configuration peer_config;
    peer_config.clock = &clock_;
    peer_config.receiver_only = true;
    peer_config.receive_statistics = statistics_.get();
    peer_config.outgoing_transport = &receiver_side_;
    peer_config.qos_state = &receiver_shared_;
    receiver_ = RtpRtcp::CreateRtpRtcp(peer_config);
    receiver_->SetSSRC(kReceiverSsrc);
    receiver_->SetRemoteSSRC(kSenderSsrc);
    receiver_->SetRTCPStatus(RtcpMode::kCompound);
    // proxy_ was built on receiver_router_, so this gives its feedback a module, and through it a
    // transport, to leave by.
    receiver_router_.AddReceiveRtpModule(receiver_.get());
    map_.RegisterByType(kTransportSequenceId, kRtpExtensionTransportSequenceNumber);
  }

  ~SendSideClosedLoopTest() override {
    // Members are destroyed in reverse order of declaration, so sender_ and receiver_ go before
    // the routers that were handed raw pointers to them. They are taken out here first.
    transport_.packet_router()->RemoveSendRtpModule(sender_.get());
    receiver_router_.RemoveReceiveRtpModule(receiver_.get());
  }

  SendSideCongestionControllerBbr* bbr_cc() {
    // The downcast holds because the getter returns the address of a
    // SendSideCongestionControllerBbr member.
    return static_cast<SendSideCongestionControllerBbr*>(transport_.send_side_cc());
  }

  // BBR's target transfer rate as the handler keeps it.
  int64_t TargetBps() {
    const std::optional<TargetTransferRate> rate = bbr_cc()->LastTransferRate();
    // Zero means that no rate exists yet, which keeps the warm-up condition false.
    return rate ? rate->target_rate.bps() : 0;
  }

  void Deliver(bool to_receiver, bool rtp, const std::vector<uint8_t>& bytes) {
    // Only RTCP can travel in this direction, since ReceiverTransport sends no RTP.
    if (!to_receiver) {
      EXPECT_EQ(sender_->IncomingRtcpPacket(bytes.data(), bytes.size()), 0);
      return;
    }
    if (!rtp) {
      EXPECT_EQ(receiver_->IncomingRtcpPacket(bytes.data(), bytes.size()), 0);
      return;
    }
    // Parsing needs map_ to recognise the header extension. The clock rate is filled in by hand
    // and matches the 90 ticks per millisecond of SendFrame.
    RtpPacketReceived packet(4, &map_);
    ASSERT_TRUE(packet.Parse(bytes.data(), bytes.size()));
    RTPHeader header;
    packet.GetHeader(&header);
    header.payload_type_frequency = 90000;
    // Each packet is counted twice for different ends: the statistics, which receiver_ was
    // configured with, take the whole datagram size, while the proxy takes its arrival time and
    // payload size.
    statistics_->IncomingPacket(header, bytes.size(), false);
    proxy_.IncomingPacket(clock_.NowMillis(), packet.payload_size(), header);
  }

  void SendFrame() {
    // One frame carries 33 ms of the bitrate in bytes: 500000 * 33 / 8000 gives 2062, and the 3
    // Mbit/s cap gives 12375. The minimum of 200 bytes matters below about 48.5 kbit/s and keeps
    // packets flowing even at a reported rate of 0.
    const int64_t bps = std::min<int64_t>(source_.bitrate_bps, kMaxSourceBps);
    std::vector<uint8_t> frame(static_cast<size_t>(std::max<int64_t>(bps * kFrameIntervalMs / 8000, 200)),
                               0x42);
    RtpVideoHeaderRecord header;
    header.codec = kRtpVideoGeneric;
    timestamp_ += 90 * kFrameIntervalMs;
    sender_->SendOutgoingData(4, kPayloadType, timestamp_, clock_.NowMillis(), frame.data(),
                              frame.size(), nullptr, &header, nullptr);
  }

  // Runs the call a millisecond at a time until `done` holds or `limit_ms` passed; returns the
  // simulated time it took, or nothing. `each_ms` sees every millisecond.
  template <class Done, class Each>
  std::optional<int64_t> RunUntil(int64_t limit_ms, Done done, Each each_ms) {
    PacedSender* pacer = bbr_cc()->GetPacer();
    for (int64_t elapsed = 1; elapsed <= limit_ms; ++elapsed) {
      // Time moves first and arrivals come next, so feedback due in this millisecond is known
      // before the pacer and the controller run.
      clock_.AdvanceTimeMilliseconds(1);
      network_.DeliverDue([this](bool to_receiver, bool rtp, const std::vector<uint8_t>& bytes) {
        Deliver(to_receiver, rtp, bytes);
      });
      // Tied to the absolute clock and not to `elapsed`, so the frame spacing carries on unbroken
      // from one RunUntil call to the next.
      if (clock_.NowMillis() % kFrameIntervalMs == 0) SendFrame();
      // No process thread exists here; the loop takes its place and runs each module at most once
      // a millisecond, when it says it is due.
      if (pacer->TimeUntilNextProcess() <= 0) pacer->Process();
      if (bbr_cc()->TimeUntilNextProcess() <= 0) bbr_cc()->Process();
      for (RtpRtcp* module : {sender_.get(), receiver_.get()}) {
        if (module->TimeUntilNextProcess() <= 0) module->Process();
      }
      // Must come before done(), whose conditions read the values that this callback records.
      each_ms();
      if (done()) return elapsed;
    }
    return std::nullopt;
  }

  // Declared first, so it is constructed before the members below and destroyed after them.
  ScopedSwitch<bool> real_sn_off_{&QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal,
                                  false};
  rtcore::SimulatedClock clock_{2000000000};
  Network network_{&clock_};
  EngineConfig sender_shared_;
  EngineConfig receiver_shared_;
  RtpTransportControllerSend transport_{&clock_, nullptr, 1000000, 50000, 5000000,
                                        &sender_shared_, 4};
  // Takes the controller's address while the members are being built, so transport_ must be
  // declared earlier.
  SenderTransport sender_side_{&clock_, &network_, transport_.send_side_cc()};
  ReceiverTransport receiver_side_{&network_};
  SourceObserver source_;
  NullRttStats rtt_stats_;
  SendStreamSettings send_settings_{1000, 0};
  std::unique_ptr<RtpRtcp> sender_;
  std::unique_ptr<ReceiveStatistics> statistics_ = ReceiveStatistics::Create(&clock_);
  PacketRouter receiver_router_{&receiver_shared_, &clock_};
  RemoteEstimatorProxy proxy_{&clock_, &receiver_router_};
  std::unique_ptr<RtpRtcp> receiver_;
  RtpHeaderExtensionMap map_;
  uint32_t timestamp_ = 0;
};

TEST_F(SendSideClosedLoopTest, TargetAndVerdictFollowACapacityStepDownAndBack) {
  auto ok = [this] { return sender_shared_.g_is_network_ok().load(); };
  auto nothing = [] {};
  // Warm up at 2 Mbit/s until the target is above 1 Mbit/s and the network counts as healthy.
  ASSERT_TRUE(RunUntil(
      30000, [&] { return TargetBps() > 1000000 && ok(); }, nothing))
      << "target " << TargetBps();

  // Down to 500 kbit/s: the target never goes below the floor and is below 1 Mbit/s within
  // 30 s; the verdict turns false within 60 s.
  network_.set_capacity_bps(500000);
  // Starts from the target before the step and carries on through both phases, so the floor is
  // checked over the whole run after warm-up.
  int64_t lowest = TargetBps();
  std::optional<int64_t> below_1m;
  std::optional<int64_t> to_550k;
  std::optional<int64_t> verdict_false;
  int64_t elapsed = 0;
  // Runs for at least 30 s even if both events come sooner, so that the floor is watched for
  // longer. The return value is not needed, because the times are recorded by the second callback.
  // below_1m needs no place in the condition: a target of 550000 or less has set it too.
  RunUntil(
      60000, [&] { return to_550k && verdict_false && elapsed >= 30000; },
      [&] {
        ++elapsed;
        lowest = std::min(lowest, TargetBps());
        // Each time is stored once, at the first crossing; a later swing back does not change it.
        if (!below_1m && TargetBps() < 1000000) below_1m = elapsed;
        if (!to_550k && TargetBps() <= 550000) to_550k = elapsed;
        if (!verdict_false && !ok()) verdict_false = elapsed;
      });
  EXPECT_GE(lowest, kFloorBps);
  // Must be an ASSERT: the next check dereferences the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(below_1m.has_value()) << "target " << TargetBps();
  EXPECT_LE(*below_1m, 30000);
  ASSERT_TRUE(verdict_false.has_value());
  EXPECT_LE(*verdict_false, 60000);

  // Back to 2 Mbit/s: within 60 s the target is above 1 Mbit/s again and the network healthy.
  network_.set_capacity_bps(2000000);
  std::optional<int64_t> above_1m;
  std::optional<int64_t> verdict_true;
  int64_t highest = 0;
  // Restarted so that the recovery times count from the moment the capacity went up again.
  elapsed = 0;
  RunUntil(
      60000, [&] { return above_1m && verdict_true; },
      [&] {
        ++elapsed;
        lowest = std::min(lowest, TargetBps());
        highest = std::max(highest, TargetBps());
        if (!above_1m && TargetBps() > 1000000) above_1m = elapsed;
        if (!verdict_true && ok()) verdict_true = elapsed;
      });
  EXPECT_GE(lowest, kFloorBps);
  EXPECT_TRUE(above_1m.has_value()) << "highest " << highest;
  EXPECT_TRUE(verdict_true.has_value());

  // The measured times (-1: not within 60 s), against our goals of 10 s, 30 s, 15 s and 30 s.
  auto ms = [](const std::optional<int64_t>& t) { return static_cast<long long>(t.value_or(-1)); };
  std::printf("closed loop: to <=550 kbit/s %lld ms, verdict false %lld ms, to >1 Mbit/s %lld ms "
              "(highest %lld bps), verdict true %lld ms\n",
              ms(to_550k), ms(verdict_false), ms(above_1m), static_cast<long long>(highest),
              ms(verdict_true));
  // Also puts the times in the test report, where runs can be compared. None exceeds 60000, so the
  // narrowing to int loses nothing.
  RecordProperty("to_550k_ms", static_cast<int>(ms(to_550k)));
  RecordProperty("verdict_false_ms", static_cast<int>(ms(verdict_false)));
  RecordProperty("above_1m_ms", static_cast<int>(ms(above_1m)));
  RecordProperty("verdict_true_ms", static_cast<int>(ms(verdict_true)));
}

}  // namespace
}  // namespace rtcore_qos
