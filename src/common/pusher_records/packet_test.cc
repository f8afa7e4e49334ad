#include "common/pusher_records/packet.h"

#include <cstring>

#include "gtest/gtest.h"

namespace avcore {
namespace {

TEST(PacketTest, OwnsItsPayloadUntilTheLastReferenceGoes) {
  std::weak_ptr<uint8_t> payload;
  {
    std::shared_ptr<PluginData> sent;
    {
      auto packet = std::make_shared<VideoPacket>(16);
      ASSERT_NE(packet->payload, nullptr);
      EXPECT_EQ(packet->size, 16);
      EXPECT_EQ(packet->type, kPluginDataEncodedVideo);
      EXPECT_EQ(packet->kind, kPacketKindDefault);
      EXPECT_EQ(packet->codec, kPacketCodecH264);
      EXPECT_FALSE(packet->param_sets_updated);
      std::memset(packet->payload, 0xAB, 16);
      payload = packet->payload_owner;
      sent = packet;
    }
    // The receiver's reference keeps the payload; it recovers the class by a downcast.
    auto received = std::dynamic_pointer_cast<VideoPacket>(sent);
    ASSERT_TRUE(received);
    EXPECT_FALSE(payload.expired());
    EXPECT_EQ(received->payload[15], 0xAB);
    EXPECT_FALSE(std::dynamic_pointer_cast<AudioPacket>(sent));
  }
  EXPECT_TRUE(payload.expired());
}

TEST(PacketTest, EmptyAndNegativeSizesHaveAValidOwnerAndNoBytes) {
  for (int size : {0, -5}) {
    AudioPacket packet(size);
    EXPECT_EQ(packet.type, kPluginDataEncodedAudio);
    EXPECT_EQ(packet.size, 0);
    EXPECT_TRUE(packet.payload_owner);
    EXPECT_NE(packet.payload, nullptr);
  }
}

TEST(PacketTest, KindsAreRecognisedByTheirBits) {
  struct Case {
    int32_t kind;
    bool audio, key, param_sets;
  };
  const Case cases[] = {
      {kPacketKindVideoFrame, false, false, false},
      {kPacketKindVideoKeyFrame, false, true, false},
      {kPacketKindVideoParamSets, false, false, true},
      {kPacketKindAudio, true, false, false},
      {kPacketKindAudioConfig, true, false, false},
      {kPacketKindDefault, true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAudioPacketKind(c.kind), c.audio) << c.kind;
    EXPECT_EQ(IsKeyFramePacketKind(c.kind), c.key) << c.kind;
    EXPECT_EQ(IsParamSetPacketKind(c.kind), c.param_sets) << c.kind;
  }
}

TEST(PacketTest, DelaysFollowThePictureOrStartTime) {
  struct Case {
    const char* name;
    int64_t picture, start, input, output, duration, now;
    VideoPacketDelays expected;
  };
  const Case cases[] = {
      {"picture time", 1000, 0, 1030, 1050, 0, 1100, {30, 20, 50, 100}},
      {"picture time after input: start time", 2000, 990, 1030, 1050, 0, 1100, {40, 20, 50, 110}},
      {"no usable time", 0, 0, 1030, 1050, 0, 1100, {0, 20, 50, 70}},
      {"start time not before input", 0, 1030, 1030, 1050, 0, 1100, {0, 20, 50, 70}},
      {"reported duration", 1000, 0, 1030, 1050, 7, 1100, {30, 7, 50, 87}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoPacket p(1);
    p.pts_ms = c.picture;
    p.capture_time_ms = c.start;
    p.encoder_input_time = c.input;
    p.encoder_output_time = c.output;
    p.encode_duration = c.duration;
    VideoPacketDelays d = ComputeVideoPacketDelays(p, c.now);
    EXPECT_EQ(d.pre_encode, c.expected.pre_encode);
    EXPECT_EQ(d.encode, c.expected.encode);
    EXPECT_EQ(d.send, c.expected.send);
    EXPECT_EQ(d.total, c.expected.total);
  }
}

}  // namespace
}  // namespace avcore
