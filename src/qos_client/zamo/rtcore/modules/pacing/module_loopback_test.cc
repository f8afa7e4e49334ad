// A sending RTP/RTCP module with its pacer and packet router, and a receive-only peer with
// receive statistics, its own router and the remote estimator proxy, joined by a loopback link
// of the test with a fixed one-way delay on a simulated clock. The link drops chosen first
// transmissions; the peer NACKs them and asks for a key frame.
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/rate_limiter.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"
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
constexpr int64_t kOneWayDelayMs = 25;
constexpr int64_t kFrameIntervalMs = 33;
constexpr size_t kFrameBytes = 800;

class Peer;

// Datagrams in flight, delivered after the one-way delay.
class Link {
 public:
  explicit Link(rtcore::Clock* clock) : clock_(clock) {}
  void Send(Peer* to, bool rtp, const uint8_t* data, size_t length) {
    in_flight_.push_back({clock_->NowMillis() + kOneWayDelayMs, to, rtp, {data, data + length}});
  }
  void DeliverDue();

 private:
  struct Datagram {
    int64_t arrival_ms;
    Peer* to;
    bool rtp;
    std::vector<uint8_t> bytes;
  };
  rtcore::Clock* const clock_;
  std::deque<Datagram> in_flight_;
};

// One side's outgoing transport and incoming path.
class Peer : public Transport {
 public:
  explicit Peer(Link* link) : link_(link) {}
  void ConnectTo(Peer* peer, RtpRtcp* local_module) {
    peer_ = peer;
    module_ = local_module;
  }
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions& options) override {
    // The first transmission of a chosen number is lost on the way.
    if (drop.count(options.sequence_number) != 0 && sent_.insert(options.sequence_number).second) {
      return true;
    }
    link_->Send(peer_, true, data, length);
    return true;
  }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    link_->Send(peer_, false, data, length);
    return true;
  }
  void Incoming(bool rtp, const std::vector<uint8_t>& bytes) {
    if (rtp) {
      on_rtp(bytes);
    } else {
      EXPECT_EQ(module_->IncomingRtcpPacket(bytes.data(), bytes.size()), 0);
    }
  }

  std::set<uint16_t> drop;
  std::function<void(const std::vector<uint8_t>&)> on_rtp;

 private:
  Link* const link_;
  Peer* peer_ = nullptr;
  RtpRtcp* module_ = nullptr;
  std::set<uint16_t> sent_;
};

void Link::DeliverDue() {
  while (!in_flight_.empty() && in_flight_.front().arrival_ms <= clock_->NowMillis()) {
    Datagram datagram = std::move(in_flight_.front());
    in_flight_.pop_front();
    datagram.to->Incoming(datagram.rtp, datagram.bytes);
  }
}

class RecordingRttStats : public RtcpRttStats {
 public:
  void OnRttUpdate(int64_t rtt_ms) override { last = rtt_ms; }
  int64_t LastProcessedRtt() const override { return last; }
  int64_t last = -1;
};

class ModuleLoopbackTest : public ::testing::Test {
 protected:
  ModuleLoopbackTest() {
    sender_shared_.network_ok = false;  // pace at the rate set below
    sender_shared_.vyx_mode = 2;        // no Reed-Solomon coding
    limiter_.SetMaxRate(10000000);
    pacer_.SetPacingRates(2000000, 0);

    RtpRtcp::Configuration config;
    config.clock = &clock_;
    config.outgoing_transport = &sender_side_;
    config.paced_sender = &pacer_;
    config.transport_sequence_number_allocator = &sender_router_;
    config.intra_frame_callback = &intra_frame_;
    config.transport_feedback_callback = &transport_feedback_;
    config.rtt_stats = &rtt_stats_;
    config.retransmission_rate_limiter = &limiter_;
    config.qos_state = &sender_shared_;
    config.send_stream_settings = &send_settings_;
    sender_ = RtpRtcp::CreateRtpRtcp(config);
    sender_->SetSSRC(kSenderSsrc);
    sender_->SetRemoteSSRC(kReceiverSsrc);
    sender_->SetRTCPStatus(RtcpMode::kCompound);
    EXPECT_EQ(sender_->RegisterVideoSendPayload(kPayloadType, "I420"), 0);
    EXPECT_EQ(sender_->RegisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                                      kTransportSequenceId),
              0);
    sender_->SetSendingStatus(true);
    sender_router_.AddSendRtpModule(sender_.get());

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
    receiver_router_.AddReceiveRtpModule(receiver_.get());

    sender_side_.ConnectTo(&receiver_side_, sender_.get());
    receiver_side_.ConnectTo(&sender_side_, receiver_.get());
    map_.RegisterByType(kTransportSequenceId, kRtpExtensionTransportSequenceNumber);
    receiver_side_.on_rtp = [this](const std::vector<uint8_t>& bytes) { Received(bytes); };
  }

  ~ModuleLoopbackTest() override {
    sender_router_.RemoveSendRtpModule(sender_.get());
    receiver_router_.RemoveReceiveRtpModule(receiver_.get());
  }

  // The receive path of the peer's call: statistics, the proxy, and the numbers seen.
  void Received(const std::vector<uint8_t>& bytes) {
    RtpPacketReceived packet(4, &map_);
    ASSERT_TRUE(packet.Parse(bytes.data(), bytes.size()));
    RTPHeader header;
    packet.GetHeader(&header);
    header.payload_type_frequency = 90000;
    // The numbers stay far from the wrap here: an older number is a resend.
    const bool retransmitted = !received_.empty() && packet.SequenceNumber() < *received_.rbegin();
    statistics_->IncomingPacket(header, bytes.size(), retransmitted);
    proxy_.IncomingPacket(clock_.NowMillis(), packet.payload_size(), header);
    received_.insert(packet.SequenceNumber());
  }

  void SendFrame() {
    std::vector<uint8_t> frame(kFrameBytes, 0x42);
    RtpVideoHeaderRecord header;
    header.codec = kRtpVideoGeneric;
    header.h264.temporal_id = temporal_id_;
    timestamp_ += 3000;
    ASSERT_TRUE(sender_->SendOutgoingData(4, kPayloadType, timestamp_, clock_.NowMillis(),
                                          frame.data(), frame.size(), nullptr, &header, nullptr));
    ++frames_;
  }

  // Milliseconds of the call: a frame every 33 ms while `send_frames`, the pacer and both
  // modules when they ask to run.
  void RunFor(int64_t ms, bool send_frames = true) {
    for (int64_t i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMilliseconds(1);
      link_.DeliverDue();
      if (send_frames && clock_.NowMillis() % kFrameIntervalMs == 0) SendFrame();
      if (pacer_.TimeUntilNextProcess() <= 0) pacer_.Process();
      for (RtpRtcp* module : {sender_.get(), receiver_.get()}) {
        if (module->TimeUntilNextProcess() <= 0) module->Process();
      }
    }
  }

  // Milliseconds in which only the link delivers: the pacer and the modules do not run.
  void DeliverFor(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMilliseconds(1);
      link_.DeliverDue();
    }
  }

  std::vector<uint16_t> Missing() const {
    std::vector<uint16_t> missing;
    for (uint16_t seq = 0; seq < *received_.rbegin(); ++seq) {
      if (received_.count(seq) == 0) missing.push_back(seq);
    }
    return missing;
  }

  // Plain report blocks: no real-sequence-number window.
  ScopedSwitch<bool> real_sn_off_{&QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal,
                                  false};
  rtcore::SimulatedClock clock_{2000000000};
  Link link_{&clock_};
  Peer sender_side_{&link_};
  Peer receiver_side_{&link_};
  EngineConfig sender_shared_;
  EngineConfig receiver_shared_;
  RecordingIntraFrameObserver intra_frame_;
  RecordingTransportFeedbackObserver transport_feedback_;
  RecordingRttStats rtt_stats_;
  rtcore::RateLimiter limiter_{&clock_, 1000};
  SendStreamSettings send_settings_{1000, 0};  // NACKs answered for a second
  PacketRouter sender_router_{&sender_shared_, &clock_};
  PacedSender pacer_{&clock_, &sender_router_, nullptr, &sender_shared_};
  std::unique_ptr<RtpRtcp> sender_;
  std::unique_ptr<ReceiveStatistics> statistics_ = ReceiveStatistics::Create(&clock_);
  PacketRouter receiver_router_{&receiver_shared_, &clock_};
  RemoteEstimatorProxy proxy_{&clock_, &receiver_router_};
  std::unique_ptr<RtpRtcp> receiver_;
  RtpHeaderExtensionMap map_;
  std::set<uint16_t> received_;
  uint32_t timestamp_ = 0;
  int frames_ = 0;
  int16_t temporal_id_ = -1;  // of the frames sent
};

TEST_F(ModuleLoopbackTest, RttNackResendsKeyFrameRequestsAndTransportFeedback) {
  sender_side_.drop = {5, 6, 20};
  RunFor(1000);

  // The lost packets are NACKed and come back through the pacer.
  const std::vector<uint16_t> missing = Missing();
  ASSERT_EQ(missing, (std::vector<uint16_t>{5, 6, 20}));
  EXPECT_EQ(receiver_->SendNACK(missing.data(), static_cast<uint16_t>(missing.size())), 0);
  RunFor(200);
  EXPECT_TRUE(Missing().empty());
  // Counted as retransmissions only when the pacer released them as such.
  StreamDataCounters rtp_counters;
  StreamDataCounters rtx_counters;
  sender_->GetSendStreamDataCounters(&rtp_counters, &rtx_counters);
  EXPECT_EQ(rtp_counters.retransmitted.packets, 3u);

  // A PLI from the peer reaches the sender's intra-frame observer.
  const size_t intra_before = intra_frame_.calls.size();
  EXPECT_EQ(receiver_->RequestKeyFrame(), 0);
  RunFor(100);
  ASSERT_EQ(intra_frame_.calls.size(), intra_before + 1);
  EXPECT_EQ(intra_frame_.calls.back(), "IFR " + std::to_string(kSenderSsrc) + " remote");

  // RTT from the reports: the path's round trip, also handed to the call statistics.
  RunFor(2000);
  int64_t rtt = 0;
  ASSERT_EQ(sender_->RTT(kReceiverSsrc, &rtt, nullptr, nullptr, nullptr), 0);
  EXPECT_NEAR(rtt, 2 * kOneWayDelayMs, 2);
  EXPECT_NEAR(rtt_stats_.last, 2 * kOneWayDelayMs, 2);

  // The peer's proxy sent transport feedback that the sender's RTCP receiver handed on.
  ASSERT_GT(transport_feedback_.media_ssrcs.size(), 20u);
  for (uint32_t ssrc : transport_feedback_.media_ssrcs) EXPECT_EQ(ssrc, kSenderSsrc);
}

// A resend the pacer drops on purpose while it waits in the queue does not hold off the NACKs
// for its packet: the next one past the RTT is answered and repairs the loss. While the pacer
// refuses resends of packets its layer drops removed (for three seconds), a NACK is answered
// once that ends.
TEST_F(ModuleLoopbackTest, ANackAfterThePacerDroppedTheQueuedResendIsAnswered) {
  send_settings_.nack_age_limit_ms = 10000;
  struct Case {
    const char* name;
    int16_t temporal_id;  // of the lost packet's frame
    std::function<void(PacedSender*)> drop;
    bool refuses_resends_for_a_while;
  };
  const Case cases[] = {
      {"a temporal-layer drop", 2, [](PacedSender* p) { p->DropTemporalLayer(false, 2); }, false},
      {"the clean before a key frame", 0,
       [](PacedSender* p) {
         for (int tid = 2; tid >= 0; --tid) p->DropTemporalLayer(false, tid);
       },
       false},
      {"a flush", -1, [](PacedSender* p) { p->CleanPacedAllVideoBuffer(); }, false},
      {"a temporal-layer drop with the drop map", 1,
       [](PacedSender* p) { p->DropTemporalLayer(false, 1); }, true},
  };
  // A flush refuses the packets stored before it under the BBR switch anyway.
  ScopedSwitch<int32_t> bbr_off(&QivGlobalConfig::qos_config.enable_bbr, 0);
  RunFor(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSwitch<bool> drop_map(&QivGlobalConfig::qos_config.enable_pace_sender_drop_t,
                                c.refuses_resends_for_a_while);
    temporal_id_ = c.temporal_id;
    const uint16_t lost = static_cast<uint16_t>(*received_.rbegin() + 2);
    sender_side_.drop.insert(lost);
    RunFor(200);
    ASSERT_GT(*received_.rbegin(), lost);
    ASSERT_EQ(received_.count(lost), 0u);

    // The resend waits in the pacer, which drops it at its next turn.
    ASSERT_EQ(receiver_->SendNACK(&lost, 1), 0);
    DeliverFor(kOneWayDelayMs);
    ASSERT_EQ(pacer_.QueueSizePackets(), 1);
    c.drop(&pacer_);
    pacer_.Process();
    EXPECT_EQ(pacer_.QueueSizePackets(), 0);
    RunFor(200, false);
    ASSERT_EQ(received_.count(lost), 0u);

    ASSERT_EQ(receiver_->SendNACK(&lost, 1), 0);
    RunFor(200, false);
    if (c.refuses_resends_for_a_while) {
      EXPECT_EQ(received_.count(lost), 0u);
      RunFor(3000, false);
      ASSERT_EQ(receiver_->SendNACK(&lost, 1), 0);
      RunFor(200, false);
    }
    EXPECT_EQ(received_.count(lost), 1u);
  }
}

}  // namespace
}  // namespace rtcore_qos
