// The RTP sender and the pacer together on a simulated clock: packets announced by the sender
// leave through the pacer at its rate, in kind order, stamped and counted once.
#include <memory>
#include <set>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kAudioSsrc = 100;
constexpr uint32_t kVideoSsrc = 200;
constexpr int kTransportSequenceId = 3;
constexpr int kAbsSendTimeId = 4;
constexpr size_t kVideoPayload = 1200;

// Copies each RTP packet in the order it is sent, since the test parses them only after the drain,
// when the sender's buffer may be gone. RTCP is accepted and ignored.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions&) override {
    packets.emplace_back(data, data + length);
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  std::vector<std::vector<uint8_t>> packets;
};

class Allocator : public TransportSequenceNumberAllocator {
 public:
  // Hands out 0, 1, 2 and so on. Both senders share one allocator, so the numbers must differ
  // across audio and video, which the test checks at its end.
  uint16_t AllocateSequenceNumber() override { return next++; }
  uint16_t next = 0;
};

// Stands in for the packet router: the pacer's turn goes to the sender of the SSRC.
class Router : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacedPacketInfo& pacing_info) override {
    for (RTPSender* sender : senders) {
      if (sender->SSRC() == ssrc) {
        return sender->TimeToSendPacket(ssrc, sequence_number, capture_time_ms, retransmission,
                                        pacing_info);
      }
    }
    // True for an SSRC without a sender makes the pacer count the packet as sent and drop it;
    // false would put it back at the head of its queue.
    return true;
  }
  // No padding is ever produced, so the transport sees nothing but the packets the test inserts.
  size_t TimeToSendPadding(size_t, const PacedPacketInfo&) override { return 0; }
  std::vector<RTPSender*> senders;
};

class PacedSendRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.network_ok = false;  // the pacing rate is then the controller's rate
    // The router keeps raw pointers; audio_ and video_ own the senders. Sender() fills the given
    // unique_ptr before its address is taken.
    router_.senders = {&Sender(audio_, true, kAudioSsrc), &Sender(video_, false, kVideoSsrc)};
    // The ids must match those registered on the senders, or the parsed packets would not yield
    // their extensions.
    map_.RegisterByType(kTransportSequenceId, kRtpExtensionTransportSequenceNumber);
    map_.RegisterByType(kAbsSendTimeId, kRtpExtensionAbsoluteSendTime);
  }

  RTPSender& Sender(std::unique_ptr<RTPSender>& sender, bool audio, uint32_t ssrc) {
    RtpSenderConfig config;
    config.audio = audio;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.paced_sender = &pacer_;
    config.transport_sequence_number_allocator = &allocator_;
    config.shared_state = &config_;
    sender = std::make_unique<RTPSender>(config);
    sender->SetSSRC(ssrc);
    sender->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, kTransportSequenceId);
    sender->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsSendTimeId);
    return *sender;
  }

  // Queues one packet without sending it. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void Send(RTPSender* sender, size_t payload_size, int priority, int frame_type) {
    auto packet = sender->AllocatePacket();
    packet->SetPayloadType(96);
    packet->set_capture_time_ms(clock_.NowMillis());
    packet->AllocatePayload(payload_size);
    ASSERT_TRUE(sender->AssignSequenceNumber(packet.get()));
    ASSERT_TRUE(sender->SendToNetwork(std::move(packet), kAllowRetransmission, priority, frame_type,
                                      false));
  }

  // With the switch at 1 the pacer charges audio to its budgets too, although the test sends it
  // with priority 0.
  ScopedSwitch<int32_t> audio_paced_{&QivGlobalConfig::qos_config.enable_audio_bw_adpt, 1};
  rtcore::SimulatedClock clock_{50000000};
  EngineConfig config_;
  RecordingTransport transport_;
  Allocator allocator_;
  Router router_;
  // Declared after the clock, router and config it points to, and before the senders that point to
  // it, so construction and destruction keep each pointer valid.
  PacedSender pacer_{&clock_, &router_, nullptr, &config_};
  std::unique_ptr<RTPSender> audio_;
  std::unique_ptr<RTPSender> video_;
  RtpHeaderExtensionMap map_;
};

TEST_F(PacedSendRoadTest, VideoLeavesAtThePacingRateAfterAudioStampedAndCountedOnce) {
  pacer_.SetPacingRates(800000, 0);
  const int64_t rate_kbps = pacer_.GetStats().pacing_bitrate_kbps;
  ASSERT_EQ(rate_kbps, 800);
  constexpr int kVideoPackets = 50;
  // Frame type 4 goes to the video queue. Audio, frame type 1, is inserted last yet must leave
  // first, which shows that queue kind outranks arrival order.
  for (int i = 0; i < kVideoPackets; ++i) Send(video_.get(), kVideoPayload, 3, 4);
  Send(audio_.get(), 100, 0, 1);
  ASSERT_EQ(pacer_.QueueSizePackets(), kVideoPackets + 1);
  EXPECT_TRUE(transport_.packets.empty());

  const int64_t start_ms = clock_.NowMillis();
  // Steps time by 5 ms per Process call. The 5000 ms limit ends the loop if a packet never leaves.
  while (pacer_.QueueSizePackets() > 0 && clock_.NowMillis() - start_ms < 5000) {
    clock_.AdvanceTimeMilliseconds(5);
    pacer_.Process();
  }
  // 50 packets of 1200 bytes are 480000 bits, which take 600 ms at 800 kbps; the check allows 60
  // ms either way.
  const int64_t expected_ms = kVideoPackets * static_cast<int64_t>(kVideoPayload) * 8 / rate_kbps;
  EXPECT_NEAR(clock_.NowMillis() - start_ms, expected_ms, expected_ms / 10);

  ASSERT_EQ(transport_.packets.size(), kVideoPackets + 1u);
  std::set<uint16_t> transport_numbers;
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    RtpPacketReceived packet(4, &map_);
    ASSERT_TRUE(packet.Parse(transport_.packets[i].data(), transport_.packets[i].size()));
    EXPECT_EQ(packet.Ssrc(), i == 0 ? kAudioSsrc : kVideoSsrc) << i;
    // Index 0 is the audio packet, so the video packet at index 1 must carry sequence number 0,
    // and order within the queue is kept.
    if (i > 0) {
      EXPECT_EQ(packet.SequenceNumber(), i - 1);
    }
    uint16_t transport_number = 0;
    uint32_t abs_send_time = 0;
    EXPECT_TRUE(packet.GetExtension<TransportSequenceNumber>(&transport_number));
    EXPECT_TRUE(packet.GetExtension<AbsoluteSendTime>(&abs_send_time));
    EXPECT_NE(abs_send_time, 0u);
    transport_numbers.insert(transport_number);
  }
  // A set drops duplicates, so equal sizes mean 51 distinct transport numbers.
  EXPECT_EQ(transport_numbers.size(), transport_.packets.size());
  StreamDataCounters video_counters;
  video_->GetDataCounters(&video_counters, nullptr);
  EXPECT_EQ(video_counters.transmitted.packets, static_cast<uint32_t>(kVideoPackets));
  EXPECT_EQ(video_counters.retransmitted.packets, 0u);
}

}  // namespace
}  // namespace rtcore_qos
