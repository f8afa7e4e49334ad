/*
 * These tests drive the audio sender through a complete RTPSender: a frame goes in through Send,
 * the recording transport keeps the bytes, and Sent parses them back so that the test judges the
 * packet as it would arrive. There is no pacer, so packets reach the transport within the call and
 * their index there is their sending order. Time moves by AdvanceTimeMilliseconds, while RTP
 * timestamps are passed by hand; the two are independent, which the telephone-event tests rely on.
 * Tests on the plain fixture see ordinary payloads, the others can get RED packets.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_audio.h"

#include <memory>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_observers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0x3333;
constexpr int8_t kOpus = 111;
constexpr int8_t kCn8k = 13;
constexpr int8_t kDtmf = 126;
// The two extension ids serve both the map used for parsing and the registration at the sender; if
// they differed, Sent would not find the extensions.
constexpr int kAudioLevelId = 1;
constexpr int kRankingId = 2;

class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions&) override {
    // The bytes are copied because the pointer is valid for the duration of the call, while the
    // tests look at the packets after it.
    packets.emplace_back(data, data + length);
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  std::vector<std::vector<uint8_t>> packets;
};

// An audio RTP sender without pacer, sending straight to a recording transport.
class RtpSenderAudioTest : public ::testing::Test {
 protected:
  // Opus is registered with rate 0, which PayloadRegistration needs for its first case. The ids go
  // into the parsing map here, but the sender itself writes no level or ranking extension until a
  // test registers them with it.
  RtpSenderAudioTest() {
    RtpSenderConfig config;
    config.audio = true;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.shared_state = &shared_;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSsrc);
    EXPECT_EQ(sender_->RegisterPayload("opus", kOpus, 48000, 2, 0), 0);
    EXPECT_EQ(sender_->RegisterPayload("CN", kCn8k, 8000, 1, 0), 0);
    EXPECT_EQ(sender_->RegisterPayload("telephone-event", kDtmf, 8000, 1, 0), 0);
    map_.RegisterByType(kAudioLevelId, kRtpExtensionAudioLevel);
    map_.RegisterByType(kRankingId, kRtpExtensionAudioRankingLevel);
  }

  // Taking the data by value lets a test pass a braced list. An empty one gives size 0, which
  // stands for a frame without payload.
  bool Send(int frame_type, int8_t payload_type, uint32_t timestamp, std::vector<uint8_t> data) {
    return sender_->SendOutgoingData(frame_type, payload_type, timestamp, 0, data.data(),
                                     data.size(), nullptr, nullptr, nullptr);
  }

  // Parses the packet at this position in sending order; an index past the end makes at() throw
  // instead of reading stray memory.
  RtpPacketReceived Sent(size_t index) {
    RtpPacketReceived packet(4, &map_);
    EXPECT_TRUE(packet.Parse(transport_.packets.at(index).data(),
                             transport_.packets.at(index).size()));
    return packet;
  }

  // The clock, the shared config and the transport are declared before sender_, so the sender,
  // which was given pointers to them, is destroyed before they are.
  rtcore::SimulatedClock clock_{5000000};
  EngineConfig shared_;
  RecordingTransport transport_;
  RtpHeaderExtensionMap map_;
  std::unique_ptr<RTPSender> sender_;
  // No transport-wide extension here: keep the process-wide switch as the sender would leave it.
  ScopedSwitch<int32_t> no_adapt_{&QivGlobalConfig::qos_config.enable_audio_bw_adpt, 0};
};

class RtpSenderAudioPlainTest : public RtpSenderAudioTest {
 protected:
  // The base constructor has already built the sender. Setting the mode afterwards still works
  // because the sender was given a pointer to shared_.
  RtpSenderAudioPlainTest() { shared_.vyx_mode = 2; }  // no RED: every packet plain
};

TEST_F(RtpSenderAudioPlainTest, MarkerStartsTalkSpurts) {
  struct Step {
    int frame_type;
    int8_t payload_type;
    bool marker;
  };
  const Step steps[] = {
      {1, kOpus, true},    // first speech packet of the stream
      {1, kOpus, false},
      {2, kOpus, false},   // comfort noise of the same type
      {2, kOpus, false},
      {1, kOpus, true},    // speech again
      {2, kCn8k, false},   // a switch to the registered comfort-noise type
      {1, kOpus, true},    // back from the comfort-noise type
  };
  uint32_t timestamp = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    // Payloads of three bytes stay clear of the one-byte repetition, so a call makes one packet
    // and Sent(i) belongs to step i.
    ASSERT_TRUE(Send(steps[i].frame_type, steps[i].payload_type, timestamp += 960, {1, 2, 3}));
    RtpPacketReceived packet = Sent(i);
    EXPECT_EQ(packet.Marker(), steps[i].marker) << i;
    EXPECT_EQ(packet.PayloadType(), static_cast<uint8_t>(steps[i].payload_type)) << i;
  }
}

TEST_F(RtpSenderAudioPlainTest, OneByteFrameIsRepeatedThreeTimesAsComfortNoise) {
  shared_.audio_dtx = 1;
  ASSERT_TRUE(Send(1, kOpus, 960, {0x5a}));
  // Five empty calls succeed, but the repetition stops after three: the original and three repeats
  // make the four packets counted below. Having nothing more to repeat is not an error.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Send(0, kOpus, 960 * (2 + i), {}));
  ASSERT_EQ(transport_.packets.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    RtpPacketReceived packet = Sent(i);
    ASSERT_EQ(packet.payload_size(), 1u);
    EXPECT_EQ(packet.payload().data[0], 0x5a);
    EXPECT_FALSE(packet.Marker());
  }
  // A longer frame goes out and resets the repetition; with no one-byte frame saved, an empty
  // call then has nothing to repeat.
  ASSERT_TRUE(Send(1, kOpus, 960 * 8, {1, 2}));
  EXPECT_FALSE(Send(0, kOpus, 960 * 9, {}));
  EXPECT_EQ(transport_.packets.size(), 5u);
}

// Repetition needs both audio_dtx and the process-wide enable_dtx_and_vad. Either case turns one
// of them off, so the saved byte must not go out again.
TEST_F(RtpSenderAudioPlainTest, WithoutDtxEmptyFramesSendNothing) {
  const struct {
    int8_t dtx;
    bool vad;
  } cases[] = {{0, true}, {1, false}};
  for (const auto& c : cases) {
    shared_.audio_dtx = c.dtx;
    ScopedSwitch<bool> vad(&QivGlobalConfig::qos_config.enable_dtx_and_vad, c.vad);
    // Both cases use the same sender and transport, so the packets of the first would spoil the
    // count of the second.
    transport_.packets.clear();
    ASSERT_TRUE(Send(1, kOpus, 960, {0x5a}));
    EXPECT_TRUE(Send(0, kOpus, 1920, {}));
    EXPECT_FALSE(Send(1, kOpus, 2880, {}));  // a speech frame without payload
    EXPECT_EQ(transport_.packets.size(), 1u);
  }
}

TEST_F(RtpSenderAudioPlainTest, TelephoneEventDurationsGrowAndTheEndIsSentThreeTimes) {
  ASSERT_EQ(sender_->SendTelephoneEvent(5, 100, 10), 0);  // 800 samples at 8000 Hz
  clock_.AdvanceTimeMilliseconds(100);
  std::vector<uint16_t> durations;
  std::vector<bool> ends;
  std::vector<bool> markers;
  uint32_t timestamp = 16000;
  // The call at 16000 starts the event and sends nothing. Those at 16160 to 16640 send durations
  // 160 to 640, the one at 16800 reaches 800 and sends the end three times, and the last two send
  // audio.
  for (int i = 0; i < 8; ++i, timestamp += 160) {
    ASSERT_TRUE(Send(1, kOpus, timestamp, {9, 9}));
  }
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    RtpPacketReceived packet = Sent(i);
    if (packet.PayloadType() != static_cast<uint8_t>(kDtmf)) continue;
    // An RFC 4733 payload has four bytes: the event, then the end bit (0x80) with a six-bit
    // volume, then the duration in samples, high byte first.
    const uint8_t* p = packet.payload().data;
    ASSERT_EQ(packet.payload_size(), 4u);
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(p[1] & 0x3f, 10);
    EXPECT_EQ(packet.Timestamp(), 16000u);  // one event segment
    durations.push_back(static_cast<uint16_t>(p[2] << 8 | p[3]));
    ends.push_back((p[1] & 0x80) != 0);
    markers.push_back(packet.Marker());
  }
  EXPECT_EQ(durations, (std::vector<uint16_t>{160, 320, 480, 640, 800, 800, 800}));
  EXPECT_EQ(ends, (std::vector<bool>{false, false, false, false, true, true, true}));
  EXPECT_EQ(markers, (std::vector<bool>{true, false, false, false, false, false, false}));
  // The audio of the calls during the event was not sent; the two calls after it were.
  EXPECT_EQ(transport_.packets.size(), 7u + 2u);
}

TEST_F(RtpSenderAudioPlainTest, EmptyFramesDriveAnEventEveryFiftyMilliseconds) {
  ASSERT_EQ(sender_->SendTelephoneEvent(1, 100, 0), 0);
  clock_.AdvanceTimeMilliseconds(100);
  // Nine calls. The event starts at 16000; 16160 and 16320 are too early for a packet, 16480 sends
  // one. 16640 and 16800 are again too early, 16960 sends the end, and the last two calls succeed
  // without sending.
  for (uint32_t ts = 16000; ts <= 16000 + 1280; ts += 160) EXPECT_TRUE(Send(0, kOpus, ts, {}));
  std::vector<uint16_t> durations;
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    RtpPacketReceived packet = Sent(i);
    durations.push_back(static_cast<uint16_t>(packet.payload().data[2] << 8 |
                                              packet.payload().data[3]));
  }
  // A packet once 400 samples (50 ms) have passed since the last one: at 480, then at 960,
  // past the event's 800 samples, as its end.
  EXPECT_EQ(durations, (std::vector<uint16_t>{480, 960, 960, 960}));
}

TEST_F(RtpSenderAudioPlainTest, NextEventWaitsMoreThanFiftyMillisecondsAfterTheLast) {
  ASSERT_EQ(sender_->SendTelephoneEvent(1, 20, 0), 0);  // 160 samples
  ASSERT_EQ(sender_->SendTelephoneEvent(2, 20, 0), 0);
  clock_.AdvanceTimeMilliseconds(100);
  ASSERT_TRUE(Send(1, kOpus, 1000, {7, 7}));  // starts event 1
  ASSERT_TRUE(Send(1, kOpus, 1160, {7, 7}));  // ends it: three packets
  ASSERT_EQ(transport_.packets.size(), 3u);
  // The gap is counted on the clock from the end packets, not on the RTP timestamps. 50 ms is one
  // short of kMinDtmfGapMs, so event 2 stays queued and the audio goes out.
  clock_.AdvanceTimeMilliseconds(50);
  ASSERT_TRUE(Send(1, kOpus, 1320, {7, 7}));  // 50 ms: plain audio
  EXPECT_EQ(Sent(3).PayloadType(), static_cast<uint8_t>(kOpus));
  clock_.AdvanceTimeMilliseconds(1);
  ASSERT_TRUE(Send(1, kOpus, 1480, {7, 7}));  // 51 ms: event 2 begins, nothing sent yet
  // 160 samples after its start event 2 is complete, so this call sends its three end packets, at
  // positions 4 to 6.
  ASSERT_TRUE(Send(1, kOpus, 1640, {7, 7}));
  EXPECT_EQ(transport_.packets.size(), 4u + 3u);
  EXPECT_EQ(Sent(6).payload().data[0], 2);
}

TEST_F(RtpSenderAudioPlainTest, AnEventLongerThan65535SamplesStartsANewSegment) {
  ASSERT_EQ(sender_->SendTelephoneEvent(3, 9000, 0), 0);  // 72000 samples
  clock_.AdvanceTimeMilliseconds(100);
  ASSERT_TRUE(Send(1, kOpus, 0, {1, 1}));
  ASSERT_TRUE(Send(1, kOpus, 65000, {1, 1}));
  // The duration field has 16 bits and 66000 samples do not fit. This one call therefore sends two
  // packets: the old segment filled up to 65535, and a new segment with timestamp 66000 and the
  // remaining 465 samples.
  ASSERT_TRUE(Send(1, kOpus, 66000, {1, 1}));
  ASSERT_EQ(transport_.packets.size(), 3u);
  auto duration = [](const RtpPacketReceived& p) {
    return p.payload().data[2] << 8 | p.payload().data[3];
  };
  EXPECT_EQ(duration(Sent(0)), 65000);
  EXPECT_EQ(Sent(1).Timestamp(), 0u);
  EXPECT_EQ(duration(Sent(1)), 0xffff);
  EXPECT_EQ(Sent(2).Timestamp(), 66000u);
  EXPECT_EQ(duration(Sent(2)), 66000 - 0xffff);
}

TEST_F(RtpSenderAudioPlainTest, LevelAndRankingExtensions) {
  ASSERT_EQ(sender_->RegisterRtpHeaderExtension(kRtpExtensionAudioLevel, kAudioLevelId), 0);
  ASSERT_EQ(sender_->RegisterRtpHeaderExtension(kRtpExtensionAudioRankingLevel, kRankingId), 0);
  // A level has seven bits, so 127 is the highest and 128 is refused by both setters.
  EXPECT_EQ(sender_->SetAudioLevel(128), -1);
  EXPECT_EQ(sender_->SetAudioRankingLevel(128, 5.0f), -1);
  ASSERT_EQ(sender_->SetAudioLevel(42), 0);
  const struct {
    float score;
    bool top;
  } cases[] = {{1.99f, false}, {2.0f, true}, {18.0f, true}, {18.01f, false}};
  // The ranking flag is set for scores from 2.0 to 18.0, both ends included. The levels 77 and 42
  // differ so that swapped extensions would be noticed.
  for (const auto& c : cases) {
    ASSERT_EQ(sender_->SetAudioRankingLevel(77, c.score), 0);
    ASSERT_TRUE(Send(2, kOpus, 960, {4, 4}));
    RtpPacketReceived packet = Sent(transport_.packets.size() - 1);
    bool flag = false;
    uint8_t level = 0;
    ASSERT_TRUE(packet.GetExtension<AudioRankingLevel>(&flag, &level));
    EXPECT_EQ(flag, c.top) << c.score;
    EXPECT_EQ(level, 77);
    ASSERT_TRUE(packet.GetExtension<AudioLevel>(&flag, &level));
    EXPECT_FALSE(flag);  // comfort noise carries no voice activity
    EXPECT_EQ(level, 42);
  }
}

TEST_F(RtpSenderAudioPlainTest, ResendRepackingReturnsNothing) {
  ASSERT_TRUE(Send(1, kOpus, 960, {1, 2, 3}));
  AudioRedSender::PacketList requested;
  // The request holds a packet, so the empty result comes from the mode and not from an empty
  // list.
  requested.push_back(sender_->AllocatePacket());
  EXPECT_TRUE(sender_->audio_sender()->RepackResendPackets(requested).empty());
}

TEST_F(RtpSenderAudioTest, PacketsGoOutAsRedAndResendsAreRepacked) {
  shared_.red_count_limit = 2;
  // Without 60 ms packing no frame is held back, and three calls give three packets.
  ScopedSwitch<bool> no_60ms(&QivGlobalConfig::qos_config.enable_red_60ms_packet, false);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(Send(1, kOpus, 960 * i, {static_cast<uint8_t>(i), 0}));
    clock_.AdvanceTimeMilliseconds(20);
  }
  ASSERT_EQ(transport_.packets.size(), 3u);
  RtpPacketReceived last = Sent(2);
  EXPECT_EQ(last.PayloadType(), kAudioRedPayloadType);
  // Two redundant blocks (5 + 2 bytes each) and the primary (1 + 2).
  EXPECT_EQ(last.payload_size(), 2u * 7u + 3u);

  AudioRedSender::PacketList requested;
  for (int i = 0; i < 2; ++i) {
    auto packet = sender_->AllocatePacket();
    packet->SetSequenceNumber(static_cast<uint16_t>(i));
    requested.push_back(std::move(packet));
  }
  // The two requests, 0 and 1, fold into a single RED packet that bears the later number.
  AudioRedSender::PacketList resend = sender_->audio_sender()->RepackResendPackets(requested);
  ASSERT_EQ(resend.size(), 1u);
  EXPECT_EQ(resend.front()->SequenceNumber(), 1);
  EXPECT_EQ(resend.front()->PayloadType(), kAudioRedPayloadType);
}

TEST_F(RtpSenderAudioTest, PayloadRegistration) {
  const struct {
    const char* name;
    int8_t payload_type;
    uint32_t frequency;
    uint32_t rate;
    int32_t result;
  } cases[] = {
      {"OPUS", kOpus, 48000, 64000, 0},  // same name, any case, rate set where it was 0
      {"opus", kOpus, 48000, 32000, -1},  // both rates set and different
      {"opus", kOpus, 16000, 0, -1},      // another frequency
      {"pcmu", kOpus, 48000, 0, -1},      // another name
      {"cn", 14, 44100, 0, -1},           // comfort noise at an unsupported rate
      {"cn", 15, 48000, 0, 0},
  };
  // The cases depend on their order and on the fixture: the first gives the registered opus its
  // rate of 64000, and that is what makes 32000 conflict in the second.
  for (const auto& c : cases) {
    EXPECT_EQ(sender_->RegisterPayload(c.name, c.payload_type, c.frequency, 1, c.rate), c.result)
        << c.name << " " << c.frequency;
  }
  // The telephone-event type is the audio sender's alone: no frame goes out with it.
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(Send(1, kDtmf, 960, {1}));
  EXPECT_EQ(log.Matching("Payload type 126 not registered.").size(), 1u);
}

TEST_F(RtpSenderAudioTest, TelephoneEventsNeedTheirPayloadAndFitTwentyInTheQueue) {
  RtpSenderConfig config;
  config.audio = true;
  config.clock = &clock_;
  // This sender has no telephone-event payload registered, so the call fails before the queue
  // matters.
  RTPSender unregistered(config);
  EXPECT_EQ(unregistered.SendTelephoneEvent(1, 100, 0), -1);
  // No frame is sent in between, so nothing takes events out of the queue and the 21st finds it
  // full.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sender_->SendTelephoneEvent(1, 100, 0), 0);
  EXPECT_EQ(sender_->SendTelephoneEvent(1, 100, 0), -1);
}

}  // namespace
}  // namespace rtcore_qos
