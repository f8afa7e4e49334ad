#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

#include <memory>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/qiv_global_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0x1234;
constexpr uint32_t kRtxSsrc = 0x5678;
constexpr uint8_t kPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 97;
constexpr int kTransportSequenceId = 3;
constexpr int kAbsSendTimeId = 4;
constexpr int kOffsetId = 5;

class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions& options) override {
    packets.emplace_back(data, data + length);
    this->options.push_back(options);
    return accept;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

  bool accept = true;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<PacketOptions> options;
};

class RecordingPacer : public RtpPacketSender {
 public:
  struct Inserted {
    int priority;
    uint32_t ssrc;
    uint16_t sequence_number;
    size_t bytes;
    int frame_type;
  };
  void InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number, int64_t, size_t bytes,
                    bool) override {
    inserted.push_back({priority, ssrc, sequence_number, bytes, -1});
  }
  void InsertPacket(int priority, uint32_t ssrc, uint16_t sequence_number, int64_t, size_t bytes,
                    bool, int64_t, int frame_type, const FrameLayerInfo&, bool, bool) override {
    inserted.push_back({priority, ssrc, sequence_number, bytes, frame_type});
  }
  void CleanPacedAllVideoBuffer() override {}
  void DropTemporalLayer(bool, int) override {}
  int64_t AudioRetransmissionQueueTimeMs() override { return 0; }
  int64_t VideoRetransmissionQueueTimeMs() override { return 0; }
  int64_t ScreenRetransmissionQueueTimeMs() override { return 0; }
  int64_t AudioQueueTimeMs() override { return 0; }
  int64_t AudioQueueOldestAgeMs() override { return 0; }
  int64_t VideoQueueTimeMs() override { return 0; }
  int64_t VideoQueueOldestAgeMs() override { return 0; }
  int64_t ScreenQueueTimeMs() override { return 0; }
  int64_t ScreenQueueOldestAgeMs() override { return 0; }
  void GetLastCleanTimeMs(int64_t*) override {}

  std::vector<Inserted> inserted;
};

class CountingAllocator : public TransportSequenceNumberAllocator {
 public:
  uint16_t AllocateSequenceNumber() override { return next++; }
  uint16_t next = 100;
};

class RecordingFeedbackObserver : public TransportFeedbackObserver {
 public:
  void OnTransportFeedback(const rtcp::TransportFeedback&) override {}
  void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t, const PacedPacketInfo&) override {
    added.emplace_back(ssrc, sequence_number);
  }
  std::vector<std::pair<uint32_t, uint16_t>> added;
};

class RecordingFrameCounts : public FrameCountObserver {
 public:
  void OnFrameCounts(const FrameCounts& counts, uint32_t) override { last = counts; }
  FrameCounts last;
};

class RtpSenderTest : public ::testing::Test {
 protected:
  void Create(bool audio, bool with_pacer = true) {
    RtpSenderConfig config;
    config.audio = audio;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.transport_feedback_observer = &feedback_;
    config.paced_sender = with_pacer ? &pacer_ : nullptr;
    config.transport_sequence_number_allocator = &allocator_;
    config.send_frame_count_observer = &frame_counts_;
    config.shared_state = &shared_;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSsrc);
    // The history skips resends of packets sent no later than its last queue clean, which
    // starts at its construction.
    clock_.AdvanceTimeMilliseconds(1);
  }

  std::unique_ptr<RtpPacketToSend> Packet(bool marker = false, uint32_t frame_type = 4) {
    auto packet = sender_->AllocatePacket();
    packet->SetPayloadType(kPayloadType);
    packet->SetMarker(marker);
    packet->SetTimestamp(9000);
    packet->set_capture_time_ms(clock_.NowMillis() - 10);
    packet->set_frame_type(frame_type);
    uint8_t* payload = packet->AllocatePayload(100);
    for (int i = 0; i < 100; ++i) payload[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(sender_->AssignSequenceNumber(packet.get()));
    return packet;
  }

  RtpPacketReceived Parse(size_t index) {
    map_.RegisterByType(kTransportSequenceId, kRtpExtensionTransportSequenceNumber);
    map_.RegisterByType(kAbsSendTimeId, kRtpExtensionAbsoluteSendTime);
    map_.RegisterByType(kOffsetId, kRtpExtensionTransmissionTimeOffset);
    RtpPacketReceived received(4, &map_);
    EXPECT_TRUE(received.Parse(transport_.packets[index].data(), transport_.packets[index].size()));
    return received;
  }

  rtcore::SimulatedClock clock_{123456789};
  RtpHeaderExtensionMap map_;  // of the parsed packets
  EngineConfig shared_;
  RecordingTransport transport_;
  RecordingPacer pacer_;
  CountingAllocator allocator_;
  RecordingFeedbackObserver feedback_;
  RecordingFrameCounts frame_counts_;
  std::unique_ptr<RTPSender> sender_;
};

TEST_F(RtpSenderTest, AudioGoesDirectWithoutBandwidthAdaptationAndPacedWithIt) {
  struct Case {
    bool audio;
    int priority;
    int32_t adapt;
    uint8_t bypass;
    bool paced;
  } cases[] = {
      {true, 0, 0, 0, false},  {true, 0, 1, 0, true},  {false, 3, 0, 0, true},
      {false, 3, 1, 1, false}, {true, 0, 1, 1, false},
  };
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> adapt(&QivGlobalConfig::qos_config.enable_audio_bw_adpt, c.adapt);
    shared_.bypass_bitrate_control = c.bypass;
    Create(c.audio);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, kTransportSequenceId);
    pacer_.inserted.clear();
    transport_.packets.clear();
    EXPECT_TRUE(
        sender_->SendToNetwork(Packet(), kAllowRetransmission, c.priority, c.audio ? 1 : 4, false));
    EXPECT_EQ(pacer_.inserted.size(), c.paced ? 1u : 0u) << c.audio << c.adapt << int{c.bypass};
    EXPECT_EQ(transport_.packets.size(), c.paced ? 0u : 1u);
  }
}

TEST_F(RtpSenderTest, DirectSendStampsExtensionsAndStoresOnlyRetransmittable) {
  Create(false, false);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, kTransportSequenceId);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsSendTimeId);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, kOffsetId);
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kDontRetransmit, 3, 4, false));
  ASSERT_EQ(transport_.packets.size(), 2u);

  RtpPacketReceived first = Parse(0);
  uint16_t transport_number = 0;
  EXPECT_TRUE(first.GetExtension<TransportSequenceNumber>(&transport_number));
  EXPECT_EQ(transport_number, 100);
  EXPECT_EQ(transport_.options[0].packet_id, 100);
  EXPECT_EQ(transport_.options[0].ssrc, kSsrc);
  int32_t offset = 0;
  EXPECT_TRUE(first.GetExtension<TransmissionOffset>(&offset));
  EXPECT_EQ(offset, 900);  // 10 ms at 90 kHz
  uint32_t abs_time = 0;
  EXPECT_TRUE(first.GetExtension<AbsoluteSendTime>(&abs_time));
  EXPECT_EQ(abs_time, static_cast<uint32_t>(((clock_.NowMillis() << 18) + 500) / 1000) & 0xffffff);
  EXPECT_EQ(feedback_.added.size(), 2u);
  EXPECT_TRUE(sender_->GetRtpState().media_has_been_sent);

  // Only the first is in the history: the pacer's turn finds it, not the second.
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 1, 0, true, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 3u);
  StreamDataCounters rtp;
  sender_->GetDataCounters(&rtp, nullptr);
  EXPECT_EQ(rtp.transmitted.packets, 3u);
  EXPECT_EQ(rtp.retransmitted.packets, 1u);
}

TEST_F(RtpSenderTest, NewSsrcRestartsNumberingUnlessForced) {
  Create(false);
  Packet();
  Packet();
  EXPECT_EQ(sender_->SequenceNumber(), 2);
  sender_->SetSSRC(kSsrc);
  EXPECT_EQ(sender_->SequenceNumber(), 2);
  sender_->SetSSRC(kSsrc + 1);
  EXPECT_EQ(sender_->SequenceNumber(), 0);
  sender_->SetSequenceNumber(500);
  sender_->SetSSRC(kSsrc + 2);
  EXPECT_EQ(sender_->SequenceNumber(), 500);

  Create(false);
  RtpState state;
  state.sequence_number = 77;
  state.start_timestamp = 1234;
  sender_->SetRtpState(state);
  sender_->SetSSRC(kSsrc + 3);
  EXPECT_EQ(sender_->SequenceNumber(), 77);
  EXPECT_EQ(sender_->GetRtpState().start_timestamp, 1234u);
}

TEST_F(RtpSenderTest, PacerTurnSendsNothingForUnknownPacketsOrWhileNotSending) {
  Create(false);
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc + 1, 0, 0, false, PacedPacketInfo()));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 5, 0, false, PacedPacketInfo()));
  sender_->SetSendingMediaStatus(false);
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, false, PacedPacketInfo()));
  EXPECT_TRUE(transport_.packets.empty());
  sender_->SetSendingMediaStatus(true);
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, false, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 1u);
}

TEST_F(RtpSenderTest, RetransmissionOverRtxCarriesTheOriginalNumber) {
  Create(false);
  sender_->SetRtxStatus(RTPSender::kRtxModeRetransmitted);
  sender_->SetRtxSsrc(kRtxSsrc);
  sender_->SetRtxPayloadType(kRtxPayloadType, kPayloadType);
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  ASSERT_EQ(transport_.packets.size(), 1u);
  RtpPacketReceived rtx = Parse(0);
  EXPECT_EQ(rtx.Ssrc(), kRtxSsrc);
  EXPECT_EQ(rtx.PayloadType(), kRtxPayloadType);
  EXPECT_EQ(rtx.SequenceNumber(), 0);
  ASSERT_EQ(rtx.payload_size(), 102u);
  EXPECT_EQ(rtx.payload().data[0], 0);
  EXPECT_EQ(rtx.payload().data[1], 0);
  EXPECT_EQ(rtx.payload().data[2], 0);  // first media byte
  StreamDataCounters rtp, rtx_counters;
  sender_->GetDataCounters(&rtp, &rtx_counters);
  EXPECT_EQ(rtp.transmitted.packets, 0u);
  EXPECT_EQ(rtx_counters.retransmitted.packets, 1u);
}

TEST_F(RtpSenderTest, AudioResendIsAnsweredFromTheResendListOnce) {
  Create(true);
  auto packet = Packet(false, 1);
  sender_->AddToAudioResendList(std::make_unique<RtpPacketToSend>(*packet));
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 1u);
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 1u);
}

TEST_F(RtpSenderTest, FirstPacketWithoutTransportNumbersStopsAudioAdaptation) {
  struct Case {
    int32_t before;
    int32_t after;
  } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 4}, {0, 0}};
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> adapt(&QivGlobalConfig::qos_config.enable_audio_bw_adpt, c.before);
    rtc::LogCaptureForTest log;
    Create(false, false);
    sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false);
    EXPECT_EQ(QivGlobalConfig::qos_config.enable_audio_bw_adpt.load(), c.after) << c.before;
    EXPECT_EQ(log.Contains("#audio_twcc because sfu not support audio_twcc "
                           "QivGlobalConfig::qos_config.enable_audio_bw_adpt is change to 0"),
              c.before != c.after);
  }
}

TEST_F(RtpSenderTest, CountsFramesOnNewerMarkedPacketsOnly) {
  Create(false, false);
  auto key = Packet(true, 3);
  auto delta = Packet(true, 4);
  auto copy = std::make_unique<RtpPacketToSend>(*key);
  sender_->SendToNetwork(std::move(key), kAllowRetransmission, 3, 3, false);
  sender_->SendToNetwork(std::move(delta), kAllowRetransmission, 3, 4, false);
  sender_->SendToNetwork(std::move(copy), kAllowRetransmission, 3, 3, false);  // older
  EXPECT_EQ(frame_counts_.last.key_frames, 1u);
  EXPECT_EQ(frame_counts_.last.delta_frames, 1u);
}

TEST_F(RtpSenderTest, RefusedByTheTransportIsStillKeptForRetransmission) {
  Create(false, false);
  transport_.accept = false;
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3, 4, false));
  EXPECT_TRUE(log.Contains("Transport failed to send packet."));
  EXPECT_FALSE(sender_->GetRtpState().media_has_been_sent);
  transport_.accept = true;
  EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, 0, 0, true, PacedPacketInfo()));
  EXPECT_EQ(transport_.packets.size(), 2u);
}

TEST_F(RtpSenderTest, HeaderLengthCountsReservedExtensionsAndCsrcs) {
  Create(false);
  EXPECT_EQ(sender_->RtpHeaderLength(), 12u);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, kTransportSequenceId);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsSendTimeId);
  sender_->SetCsrcs({1, 2});
  // 4 + (3 + 1) + (2 + 1) = 11, rounded up to 12.
  EXPECT_EQ(sender_->RtpHeaderLength(), 12u + 8u + 12u);
  EXPECT_EQ(sender_->AllocatePacket()->headers_size(), sender_->RtpHeaderLength());
}

}  // namespace
}  // namespace rtcore_qos
