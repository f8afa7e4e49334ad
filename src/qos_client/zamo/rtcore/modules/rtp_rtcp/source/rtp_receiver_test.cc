/*
 * Feeds hand-built RTP headers and payloads to receivers and checks what reaches the payload sink
 * and the feedback interface. The audio and video fixtures build a receiver through the
 * RtpReceiver factories around recording fakes, while the first-packet test puts its own strategy
 * into RtpReceiverImpl. Packets within a test share one receiver, so their order matters and
 * delivery counts add up.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_audio.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_impl.h"

namespace rtcore_qos {
namespace {

// One call to the sink, kept as copies so that a test can inspect it after the packet's buffer and
// header are gone.
struct Delivery {
  std::vector<uint8_t> payload;
  // Tells a null pointer from an empty buffer, since both leave `payload` empty.
  bool null_payload;
  uint8_t payload_type;
  int32_t frame_type;
  RtpVideoHeaderRecord video;
};

class RecordingSink : public RtpData {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* payload, size_t length,
                                const RtCoreRTPHeader* header) override {
    deliveries.push_back(
        {payload ? std::vector<uint8_t>(payload, payload + length) : std::vector<uint8_t>(),
         payload == nullptr, header->header.payloadType, header->frameType, header->video});
    // Zero is success to the strategies; another value would make the packet count as failed.
    return 0;
  }
  std::vector<Delivery> deliveries;
};

class RecordingFeedback : public RtpFeedback {
 public:
  int32_t OnInitializeDecoder(int8_t payload_type, const char name[32], int frequency,
                              size_t channels, uint32_t) override {
    // Flattened to "type name frequency channels", for example "111 opus 48000 2", so that one
    // string comparison covers the whole call.
    decoders.push_back(std::to_string(payload_type) + " " + name + " " + std::to_string(frequency) +
                       " " + std::to_string(channels));
    return 0;
  }
  void OnIncomingSSRCChanged(uint32_t ssrc) override { ssrcs.push_back(ssrc); }
  void OnIncomingCSRCChanged(uint32_t csrc, bool added) override {
    // The sign gives the direction: "+10" for CSRC 10 added, "-10" for it removed. One list keeps
    // additions and removals in call order.
    csrcs.push_back((added ? "+" : "-") + std::to_string(csrc));
  }
  std::vector<std::string> decoders;
  std::vector<uint32_t> ssrcs;
  std::vector<std::string> csrcs;
};

CodecInst Audio(int payload_type, const char* name, int frequency, size_t channels) {
  CodecInst codec;
  codec.pltype = payload_type;
  std::strncpy(codec.plname, name, sizeof(codec.plname) - 1);
  codec.plfreq = frequency;
  codec.channels = channels;
  return codec;
}

RTPHeader Header(uint8_t payload_type, uint16_t seq, uint32_t timestamp, uint32_t ssrc = 1) {
  RTPHeader header;
  header.payloadType = payload_type;
  header.sequenceNumber = seq;
  header.timestamp = timestamp;
  header.ssrc = ssrc;
  // The fixed RTP header is 12 bytes without CSRCs or extensions.
  header.headerLength = 12;
  return header;
}

// Registers one type for each audio path: a normal codec, telephone events, comfort noise and RED.
// The tests refer to them by number: 111, 101, 13 and 127.
class AudioReceiverTest : public ::testing::Test {
 protected:
  AudioReceiverTest()
      : receiver_(RtpReceiver::CreateAudioReceiver(&clock_, &sink_, &feedback_, &registry_)) {
    EXPECT_EQ(receiver_->RegisterReceivePayload(Audio(111, "opus", 48000, 2)), 0);
    EXPECT_EQ(receiver_->RegisterReceivePayload(Audio(101, "telephone-event", 8000, 1)), 0);
    EXPECT_EQ(receiver_->RegisterReceivePayload(Audio(13, "CN", 8000, 1)), 0);
    EXPECT_EQ(receiver_->RegisterReceivePayload(Audio(127, "red", 48000, 2)), 0);
  }
  // An empty vector is passed as a null pointer with length 0. The payload is taken by value, so
  // its buffer ends with this call.
  bool Receive(const RTPHeader& header, std::vector<uint8_t> payload) {
    return receiver_->IncomingRtpPacket(header, payload.empty() ? nullptr : payload.data(),
                                        payload.size(), PayloadUnion(), true);
  }

  // The receiver holds pointers to the members above it and reports CSRC removals from its
  // destructor. It must therefore stay declared last, so that it is destroyed first.
  rtcore::SimulatedClock clock_;
  RTPPayloadRegistry registry_;
  RecordingSink sink_;
  RecordingFeedback feedback_;
  std::unique_ptr<RtpReceiver> receiver_;
};

TEST_F(AudioReceiverTest, EmptyPacketOfUnknownPayloadTypeIsAcceptedUndelivered) {
  // Type 50 is not registered. With no payload the packet still returns true, but nothing goes to
  // the sink; the same type with two bytes is refused.
  EXPECT_TRUE(Receive(Header(50, 1, 100), {}));
  EXPECT_TRUE(sink_.deliveries.empty());
  EXPECT_FALSE(Receive(Header(50, 2, 100), {1, 2}));
  EXPECT_TRUE(sink_.deliveries.empty());
}

TEST_F(AudioReceiverTest, RedSingleBlockLosesItsHeaderByteAndTakesTheInnerType) {
  // The top bit of a RED header byte says that another block follows. 111 has it clear, so this is
  // a single block: the byte is dropped and its low seven bits become the payload type.
  ASSERT_TRUE(Receive(Header(127, 1, 100), {111, 0xA1, 0xA2}));
  // 0x80 | 111 has the top bit set, so more than one block is present. The packet is delivered
  // whole, all 6 bytes with the headers included, and still as type 127.
  ASSERT_TRUE(Receive(Header(127, 2, 200), {0x80 | 111, 0, 0, 3, 111, 0xB1}));
  ASSERT_EQ(sink_.deliveries.size(), 2u);
  EXPECT_EQ(sink_.deliveries[0].payload_type, 111);
  EXPECT_EQ(sink_.deliveries[0].payload, (std::vector<uint8_t>{0xA1, 0xA2}));
  EXPECT_EQ(sink_.deliveries[1].payload_type, 127);
  EXPECT_EQ(sink_.deliveries[1].payload.size(), 6u);
  // RED inside RED is refused.
  EXPECT_FALSE(Receive(Header(127, 3, 300), {127, 1}));
}

TEST_F(AudioReceiverTest, TelephoneEventsAreTrackedAndDeliveredOnlyWhenForwarded) {
  // The handler is the audio strategy itself, which is what makes this downcast valid. The
  // receiver keeps ownership.
  auto* audio = static_cast<RTPReceiverAudio*>(receiver_->GetTelephoneEventHandler());
  ASSERT_NE(audio, nullptr);
  EXPECT_TRUE(audio->TelephoneEventPayloadType(101));
  // A block is four bytes: event, end bit with volume, and a 16-bit duration. Here event 5 has
  // volume 10, no end bit and duration 160. The repeat leaves a single entry in the set.
  Receive(Header(101, 1, 100), {5, 0x0A, 0, 160});
  Receive(Header(101, 2, 100), {5, 0x0A, 0, 160});
  EXPECT_EQ(audio->TelephoneEventsForTest(), (std::set<uint8_t>{5}));
  EXPECT_TRUE(sink_.deliveries.empty());  // not forwarded
  // 0x8A is 0x0A with the end bit 0x80 set, which takes event 5 out of the set. The duration is 1
  // * 256 + 64 = 320.
  Receive(Header(101, 3, 100), {5, 0x8A, 1, 64});
  EXPECT_TRUE(audio->TelephoneEventsForTest().empty());
  EXPECT_FALSE(Receive(Header(101, 4, 100), {5, 0x0A, 0}));  // not whole blocks

  audio->SetTelephoneEventForwardToDecoder(true);
  Receive(Header(101, 5, 200), {7, 0x0A, 0, 160});
  Receive(Header(101, 6, 200), {7, 0x8A, 1, 64});
  // With forwarding on, both the start and the end packet of event 7 are delivered. These are the
  // first two deliveries of the test.
  EXPECT_EQ(sink_.deliveries.size(), 2u);
  // Events from 16 up are never handed on.
  Receive(Header(101, 7, 300), {16, 0x0A, 0, 160});
  Receive(Header(101, 8, 300), {16, 0x0A, 0, 160});
  // The count is cumulative, so staying at 2 shows that neither packet of event 16 got through,
  // although forwarding is still on.
  EXPECT_EQ(sink_.deliveries.size(), 2u);
}

TEST_F(AudioReceiverTest, ComfortNoiseIsMarkedAndDoesNotInitialiseADecoder) {
  ASSERT_TRUE(Receive(Header(111, 1, 100), {1}));
  ASSERT_TRUE(Receive(Header(13, 2, 200), {40}));
  ASSERT_EQ(sink_.deliveries.size(), 2u);
  EXPECT_EQ(sink_.deliveries[1].frame_type, kRtpFrameAudioCn);
  // Only the opus packet set up a decoder. The change from 111 to 13 was delivered without a call
  // to OnInitializeDecoder.
  EXPECT_EQ(feedback_.decoders, (std::vector<std::string>{"111 opus 48000 2"}));
  // A comfort-noise type at a frequency without a slot is refused.
  EXPECT_EQ(receiver_->RegisterReceivePayload(Audio(14, "CN", 22050, 1)), -1);
}

TEST_F(AudioReceiverTest, CsrcChangesAreReported) {
  struct Step {
    std::vector<uint32_t> csrcs;
    std::vector<std::string> reports;
  };
  // Each step is compared with the list left by the step before, and additions are reported ahead
  // of removals: going from {10, 20} to {20, 30} gives "+30" and then "-10". An empty list removes
  // what remains, and a second empty one reports nothing.
  const Step steps[] = {
      {{10, 20}, {"+10", "+20"}},
      {{20, 30}, {"+30", "-10"}},
      {{30}, {"-20"}},
      {{}, {"-30"}},
      {{}, {}},
  };
  uint16_t seq = 0;
  for (const Step& step : steps) {
    // Cleared for each packet, so that a step sees only its own reports.
    feedback_.csrcs.clear();
    ++seq;
    // Every packet gets a new timestamp 960 ticks on, which is 20 ms at 48000 Hz.
    RTPHeader header = Header(111, seq, seq * 960u);
    header.numCSRCs = static_cast<uint8_t>(step.csrcs.size());
    std::copy(step.csrcs.begin(), step.csrcs.end(), header.arrOfCSRCs);
    ASSERT_TRUE(Receive(header, {1}));
    EXPECT_EQ(feedback_.csrcs, step.reports) << "packet " << seq;
  }
}

TEST_F(AudioReceiverTest, SsrcChangeWithTheSamePayloadTypeReinitialisesTheDecoder) {
  ASSERT_TRUE(Receive(Header(111, 1, 100, 5), {1}));
  RTPHeader header = Header(111, 2, 200, 6);
  // Header() leaves this field at its default; the second decoder record is expected to show
  // 48000.
  header.payload_type_frequency = 48000;
  ASSERT_TRUE(Receive(header, {1}));
  // The receiver's SSRC starts at 0, so the first packet's 5 already counts as a change.
  EXPECT_EQ(feedback_.ssrcs, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(feedback_.decoders, (std::vector<std::string>{"111 opus 48000 2", "111 opus 48000 2"}));
  EXPECT_EQ(receiver_->SSRC(), 6u);
  uint32_t timestamp = 0;
  ASSERT_TRUE(receiver_->Timestamp(&timestamp));
  EXPECT_EQ(timestamp, 200u);
}

// Records the first-packet flag the receiver computes.
class FirstPacketStrategy : public RTPReceiverStrategy {
 public:
  // The base class gets no data sink, because this ParseRtpPacket delivers nothing. The flags
  // belong to the test, since the receiver takes ownership of the strategy.
  explicit FirstPacketStrategy(std::vector<bool>* flags)
      : RTPReceiverStrategy(nullptr), flags_(flags) {}
  int32_t ParseRtpPacket(RtCoreRTPHeader*, const PayloadUnion&, bool, const uint8_t*, size_t,
                         int64_t, bool is_first_packet) override {
    flags_->push_back(is_first_packet);
    return 0;
  }
  TelephoneEventHandler* GetTelephoneEventHandler() override { return nullptr; }
  bool ShouldReportCsrcChanges(uint8_t) const override { return true; }
  int32_t OnNewPayloadTypeCreated(const CodecInst&) override { return 0; }
  int32_t InvokeOnInitializeDecoder(RtpFeedback*, int8_t, const char[Payload::kNameSize],
                                    const PayloadUnion&) const override {
    return 0;
  }

 private:
  std::vector<bool>* flags_;
};

TEST(RtpReceiverFirstPacketTest, NextSequenceNumberWithANewTimestampStartsAFrame) {
  rtcore::SimulatedClock clock;
  RTPPayloadRegistry registry;
  std::vector<bool> flags;
  RtpReceiverImpl receiver(&clock, nullptr, &registry,
                           std::make_unique<FirstPacketStrategy>(&flags));
  ASSERT_EQ(receiver.RegisterReceivePayload(Audio(111, "opus", 48000, 2)), 0);
  const uint8_t byte = 1;
  const struct {
    uint16_t seq;
    uint32_t timestamp;
  } packets[] = {{65534, 100}, {65535, 100}, {0, 200}, {2, 300}};
  for (const auto& p : packets) {
    ASSERT_TRUE(receiver.IncomingRtpPacket(Header(111, p.seq, p.timestamp), &byte, 1,
                                           PayloadUnion(), true));
  }
  // The first packet has no predecessor and starts a frame. 65535 repeats timestamp 100, so it
  // does not. Sequence number 0 follows 65535 by 16-bit wraparound and has a new timestamp, so it
  // does. The last has a new timestamp too, but 1 is missing before 2, so it cannot be known to
  // start the frame.
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true, false}));
}

class VideoReceiverTest : public ::testing::Test {
 protected:
  VideoReceiverTest()
      : receiver_(RtpReceiver::CreateVideoReceiver(&clock_, &sink_, nullptr, &registry_)) {
    VideoCodec codec;
    codec.plType = 96;
    std::strcpy(codec.plName, "H264");
    codec.codecType = kVideoCodecH264;
    EXPECT_EQ(receiver_->RegisterReceivePayload(codec), 0);
  }

  rtcore::SimulatedClock clock_;
  RTPPayloadRegistry registry_;
  RecordingSink sink_;
  std::unique_ptr<RtpReceiver> receiver_;
};

TEST_F(VideoReceiverTest, DepacketizesAndFillsThePictureIdFields) {
  RTPHeader header = Header(96, 1, 9000);
  header.extension.hasPictureIdForFec = true;
  // The top bit is not part of the id: 0x8005 & 0x7FFF is 5.
  header.extension.pictureIdForFec.picture_id = 0x8005;
  header.extension.pictureIdForFec.temporal_id_present = 1;
  header.extension.pictureIdForFec.temporal_id = 2;
  header.extension.pictureIdForFec.key_frame = 1;
  header.extension.pictureIdForFec.extra_present = 1;
  header.extension.pictureIdForFec.extra_byte1 = 0;
  header.extension.pictureIdForFec.extra_byte2 = 3;
  header.extension.hasVideoContentType = true;
  header.extension.videoContentType = 1;
  // 0x65 & 0x1F is 5, the H.264 NAL type of an IDR slice, hence the key frame expected below.
  const uint8_t idr[] = {0x65, 0x88, 0x84, 0x00, 0x33};
  ASSERT_TRUE(receiver_->IncomingRtpPacket(header, idr, sizeof(idr), PayloadUnion(), true));
  ASSERT_EQ(sink_.deliveries.size(), 1u);
  const Delivery& d = sink_.deliveries[0];
  EXPECT_EQ(d.frame_type, kRtpFrameVideoKey);
  EXPECT_EQ(d.video.codec, kRtpVideoH264);
  EXPECT_EQ(d.video.content_type, 1);
  EXPECT_EQ(d.video.h264.picture_id, 5);
  EXPECT_EQ(d.video.h264.temporal_id, 2);
  // ref_delta_present was not set, so the field keeps its "absent" value.
  EXPECT_EQ(d.video.h264.ref_pic_id_delta, -1);
  EXPECT_EQ(d.video.h264.key_frame, 1);
  EXPECT_TRUE(d.video.h264.frame_offset_present);
  EXPECT_EQ(d.video.h264.end_offset, 3);
  EXPECT_FALSE(d.payload.empty());
}

TEST_F(VideoReceiverTest, PaddingOnlyPacketReachesTheSinkWithoutPayload) {
  RTPHeader header = Header(96, 1, 9000);
  // Padding equals the whole 4-byte payload, leaving no media data. The packet still succeeds and
  // reaches the sink as a null payload.
  header.paddingLength = 4;
  const uint8_t padding[] = {0, 0, 0, 4};
  ASSERT_TRUE(receiver_->IncomingRtpPacket(header, padding, sizeof(padding), PayloadUnion(), true));
  ASSERT_EQ(sink_.deliveries.size(), 1u);
  EXPECT_TRUE(sink_.deliveries[0].null_payload);
}

TEST_F(VideoReceiverTest, UnparsablePayloadIsRefused) {
  // 0x7C & 0x1F is 28, the FU-A type, which needs a second header byte that this payload lacks.
  const uint8_t fu_a_without_header[] = {0x7C};
  EXPECT_FALSE(receiver_->IncomingRtpPacket(Header(96, 1, 9000), fu_a_without_header, 1,
                                            PayloadUnion(), true));
  uint32_t timestamp;
  // A refused packet leaves no timestamp behind, so the receiver still answers as if nothing had
  // arrived.
  EXPECT_FALSE(receiver_->Timestamp(&timestamp));
}

}  // namespace
}  // namespace rtcore_qos
