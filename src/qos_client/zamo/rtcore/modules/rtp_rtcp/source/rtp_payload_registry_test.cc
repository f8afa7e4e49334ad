/*
 * Checks the payload type registry through its public calls: which registrations it accepts or
 * refuses, how entries are looked up, and how an RTX packet is turned back into its media packet.
 * Audio and Video build the codec descriptions that the tests register, and RestoreTest keeps one
 * ready RTX packet with its matching parsed header, so that a test changes just the part it is
 * about. Where a refusal or warning is logged, a capture is created before the calls so that the
 * lines can be counted.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_payload_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtcore_qos {
namespace {

// The rate is the same for each codec built here, so two of them differ only in payload type,
// name, frequency and channels. strncpy stops one byte short of the buffer, so the last byte of
// plname stays as CodecInst initialises it.
CodecInst Audio(int payload_type, const char* name, int frequency, size_t channels) {
  CodecInst codec;
  codec.pltype = payload_type;
  std::strncpy(codec.plname, name, sizeof(codec.plname) - 1);
  codec.plfreq = frequency;
  codec.channels = channels;
  codec.rate = 64000;
  return codec;
}

VideoCodec Video(int payload_type, const char* name, VideoCodecType type) {
  VideoCodec codec;
  codec.plType = static_cast<uint8_t>(payload_type);
  std::strncpy(codec.plName, name, sizeof(codec.plName) - 1);
  codec.codecType = type;
  return codec;
}

TEST(RTPPayloadRegistryTest, RefusesPayloadTypesThatCollideWithRtcp) {
  struct Case {
    int payload_type;
    int32_t result;
  };
  // With the RTP marker bit set, the second header byte is the payload type plus 128. That makes
  // 64 into 192 and 72 to 79 into 200 to 207, which are RTCP packet types; 63, 71 and 80 are
  // neighbours that must still be accepted.
  const Case cases[] = {{64, -1}, {72, -1}, {75, -1}, {79, -1}, {71, 0}, {80, 0}, {63, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload_type);
    rtc::LogCaptureForTest log;
    RTPPayloadRegistry registry;
    bool created = true;
    EXPECT_EQ(registry.RegisterReceivePayload(Audio(c.payload_type, "opus", 48000, 2), &created),
              c.result);
    RTPPayloadRegistry video_registry;
    EXPECT_EQ(video_registry.RegisterReceivePayload(Video(c.payload_type, "H264", kVideoCodecH264)),
              c.result);
    Payload payload;
    EXPECT_EQ(registry.PayloadTypeToPayload(c.payload_type, &payload), c.result == 0);
    const std::string error =
        "Can't register invalid receiver payload type: " + std::to_string(c.payload_type);
    // The audio and the video registration each log the refusal once, so the shared capture holds
    // two lines.
    EXPECT_EQ(log.Matching(error).size(), c.result == 0 ? 0u : 2u);
  }
}

// Registering opus on 111 after 120 must move the entry rather than add a second one, and "OPUS"
// must count as the same codec as "opus".
TEST(RTPPayloadRegistryTest, AudioCodecMovingToANewPayloadTypeIsKeptOnce) {
  RTPPayloadRegistry registry;
  bool created = false;
  ASSERT_EQ(registry.RegisterReceivePayload(Audio(120, "opus", 48000, 2), &created), 0);
  EXPECT_TRUE(created);
  ASSERT_EQ(registry.RegisterReceivePayload(Audio(111, "OPUS", 48000, 2), &created), 0);
  Payload payload;
  EXPECT_FALSE(registry.PayloadTypeToPayload(120, &payload));
  ASSERT_TRUE(registry.PayloadTypeToPayload(111, &payload));
  EXPECT_TRUE(payload.audio);
  EXPECT_EQ(payload.typeSpecific.Audio.frequency, 48000);
  EXPECT_EQ(registry.GetPayloadTypeFrequency(111), 48000);

  // The same codec again: accepted, nothing new; another codec on the same type: refused.
  EXPECT_EQ(registry.RegisterReceivePayload(Audio(111, "opus", 48000, 2), &created), 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(registry.RegisterReceivePayload(Audio(111, "PCMU", 8000, 1), &created), -1);
  EXPECT_EQ(registry.RegisterReceivePayload(Video(111, "H264", kVideoCodecH264)), -1);
}

// Lookups by name ignore case, so "RED" finds the entry registered as "red". RED is stored as a
// video entry without a codec of its own, hence kRtpVideoNone.
TEST(RTPPayloadRegistryTest, VideoEntriesAndLookups) {
  RTPPayloadRegistry registry;
  VideoCodec h264 = Video(96, "H264", kVideoCodecH264);
  h264.H264()->packetizationMode = 1;
  ASSERT_EQ(registry.RegisterReceivePayload(h264), 0);
  ASSERT_EQ(registry.RegisterReceivePayload(Video(116, "red", kVideoCodecRED)), 0);
  EXPECT_EQ(registry.GetPayloadTypeFrequency(96), 90000);
  EXPECT_EQ(registry.GetPayloadTypeFrequency(97), -1);
  EXPECT_EQ(registry.GetPayloadTypeWithName("RED"), 116);
  EXPECT_EQ(registry.GetPayloadTypeWithName("VP8"), -1);

  Payload payload;
  ASSERT_TRUE(registry.PayloadTypeToPayload(96, &payload));
  EXPECT_EQ(payload.typeSpecific.Video.videoCodecType, kRtpVideoH264);
  ASSERT_TRUE(registry.PayloadTypeToPayload(116, &payload));
  EXPECT_EQ(payload.typeSpecific.Video.videoCodecType, kRtpVideoNone);

  // A different packetization mode is another codec.
  int8_t payload_type = 0;
  EXPECT_EQ(registry.ReceivePayloadType(h264, &payload_type), 0);
  EXPECT_EQ(payload_type, 96);
  // Entry 96 holds mode 1, so mode 0 finds no compatible entry, and registering it on the occupied
  // type 96 is refused as a different codec.
  h264.H264()->packetizationMode = 0;
  EXPECT_EQ(registry.ReceivePayloadType(h264, &payload_type), -1);
  EXPECT_EQ(registry.RegisterReceivePayload(h264), -1);

  RTPHeader header;
  header.payloadType = 116;
  EXPECT_TRUE(registry.IsRed(header));
  EXPECT_TRUE(registry.IsEncapsulated(header));
  header.payloadType = 96;
  EXPECT_FALSE(registry.IsRed(header));
}

// An invalid RTX type must leave RTX switched off. After 97 is mapped to 96, the later mapping of
// 97 to 100 is ignored, which shows in the second byte of the restored packet.
TEST(RTPPayloadRegistryTest, FirstRtxMappingWins) {
  rtc::LogCaptureForTest log;
  RTPPayloadRegistry registry;
  EXPECT_FALSE(registry.RtxEnabled());
  registry.SetRtxPayloadType(-1, 96);
  EXPECT_EQ(log.Matching("Invalid RTX payload type: -1").size(), 1u);
  EXPECT_FALSE(registry.RtxEnabled());
  registry.SetRtxPayloadType(97, 96);
  registry.SetRtxPayloadType(97, 100);
  EXPECT_TRUE(registry.RtxEnabled());

  // Twelve header bytes, the two OSN bytes 0x12 0x34 and one payload byte.
  std::vector<uint8_t> packet = {0x80, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x22, 0x12, 0x34, 0xAA};
  RTPHeader header;
  header.payloadType = 97;
  header.headerLength = 12;
  std::vector<uint8_t> restored(packet.size());
  size_t length = packet.size();
  ASSERT_TRUE(registry.RestoreOriginalPacket(restored.data(), packet.data(), &length, 1, header));
  EXPECT_EQ(restored[1], 96);
}

// The parsed header repeats by hand what the raw bytes say, because no parser runs here; a change
// to one needs the same change in the other. The output buffer is as large as the RTX packet and
// zeroed, so an untouched buffer can be recognised.
class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() {
    // Header: marker set, payload type 97, sequence 0x0102, RTX SSRC 0x22; OSN 0x1234.
    packet_ = {0x80, 0x80 | 97, 0x01, 0x02, 0, 0, 0, 9, 0, 0, 0, 0x22, 0x12, 0x34, 0xAA, 0xBB};
    header_.markerBit = true;
    header_.payloadType = 97;
    header_.sequenceNumber = 0x0102;
    header_.ssrc = 0x22;
    header_.headerLength = 12;
    restored_.assign(packet_.size(), 0);
  }
  bool Restore(size_t* length) {
    return registry_.RestoreOriginalPacket(restored_.data(), packet_.data(), length, 0xA1B2C3D4,
                                           header_);
  }

  RTPPayloadRegistry registry_;
  std::vector<uint8_t> packet_;
  std::vector<uint8_t> restored_;
  RTPHeader header_;
};

// Four things change: the payload type from 97 to 96 with the marker kept (0xE1 becomes 0xE0), the
// sequence number from 0x0102 to the OSN 0x1234, the SSRC to 0xA1B2C3D4, and the length from 16 to
// 14. The timestamp 9 and the payload 0xAA 0xBB are carried over.
TEST_F(RestoreTest, RebuildsTheMediaPacket) {
  registry_.SetRtxSsrc(0x22);
  registry_.SetRtxPayloadType(97, 96);
  EXPECT_TRUE(registry_.IsRtx(header_));
  size_t length = packet_.size();
  ASSERT_TRUE(Restore(&length));
  EXPECT_EQ(length, packet_.size() - 2);
  const std::vector<uint8_t> expected = {0x80, 0xE0, 0x12, 0x34, 0,    0,    0,
                                         9,    0xA1, 0xB2, 0xC3, 0xD4, 0xAA, 0xBB};
  EXPECT_EQ(std::vector<uint8_t>(restored_.begin(), restored_.begin() + length), expected);
}

// With no RTX configured a restore still succeeds: the OSN becomes the sequence number, but there
// is no mapping to apply to the payload type.
TEST_F(RestoreTest, WithoutRtxTheRtxPayloadTypeStays) {
  size_t length = packet_.size();
  ASSERT_TRUE(Restore(&length));
  EXPECT_EQ(restored_[1], 0x80 | 97);
  EXPECT_EQ(restored_[3], 0x34);
}

TEST_F(RestoreTest, RefusesAPacketTooShortForItsOsn) {
  header_.paddingLength = 2;
  // 12 + 2 + 1 = 15 leaves one byte where the OSN needs two. A refusal must touch neither the
  // length nor the output buffer.
  size_t length = header_.headerLength + header_.paddingLength + 1;
  EXPECT_FALSE(Restore(&length));
  EXPECT_EQ(length, header_.headerLength + header_.paddingLength + 1);
  EXPECT_EQ(restored_[0], 0);
}

TEST_F(RestoreTest, WarnsOncePerUnmappedPayloadType) {
  rtc::LogCaptureForTest log;
  // Mapping some other type switches RTX on. Without it, type 98 would pass through unchanged, as
  // in the test without RTX, and no warning would be reached.
  registry_.SetRtxPayloadType(99, 96);
  header_.payloadType = 98;
  for (int i = 0; i < 2; ++i) {
    size_t length = packet_.size();
    EXPECT_FALSE(Restore(&length));
  }
  EXPECT_EQ(log.Matching("No RTX associated payload type mapping was available; not able to "
                         "restore original packet from RTX packet with payload type: 98. "
                         "Suppressing further warnings for this payload type.")
                .size(),
            1u);
}

// Signalling gives G722 a clock rate of 8000 although the codec samples at 16000, so the table
// must show 16000. The old PCMU entry must be gone, since the new map does not contain it.
TEST(RTPPayloadRegistryTest, AudioPayloadsFromSignallingReplaceTheTable) {
  RTPPayloadRegistry registry;
  bool created;
  ASSERT_EQ(registry.RegisterReceivePayload(Audio(0, "PCMU", 8000, 1), &created), 0);
  registry.SetAudioReceivePayloads({{111, SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}})},
                                    {9, SdpAudioFormat("G722", 8000, 1)}});
  Payload payload;
  EXPECT_FALSE(registry.PayloadTypeToPayload(0, &payload));
  ASSERT_TRUE(registry.PayloadTypeToPayload(9, &payload));
  EXPECT_EQ(payload.typeSpecific.Audio.frequency, 16000);
  ASSERT_TRUE(registry.PayloadTypeToPayload(111, &payload));
  EXPECT_EQ(payload.typeSpecific.Audio.channels, 2u);
  EXPECT_EQ(registry.last_received_payload_type(), -1);
}

TEST(RTPPayloadRegistryTest, MediaPayloadTypeReportsAndTheRtxStream) {
  RTPPayloadRegistry registry;
  EXPECT_FALSE(registry.ReportMediaPayloadType(96));
  EXPECT_TRUE(registry.ReportMediaPayloadType(96));
  EXPECT_FALSE(registry.ReportMediaPayloadType(100));

  // The RTX SSRC alone, without a payload type mapping, is enough to mark a packet as RTX. Such a
  // packet must not set the incoming payload type; the same type on SSRC 8 does.
  registry.SetRtxSsrc(7);
  RTPHeader header;
  header.ssrc = 7;
  header.payloadType = 97;
  registry.SetIncomingPayloadType(header);
  EXPECT_EQ(registry.incoming_payload_type(), -1);
  header.ssrc = 8;
  registry.SetIncomingPayloadType(header);
  EXPECT_EQ(registry.incoming_payload_type(), 97);
}

}  // namespace
}  // namespace rtcore_qos
