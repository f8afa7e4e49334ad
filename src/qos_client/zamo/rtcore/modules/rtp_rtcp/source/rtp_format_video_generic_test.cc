/*
 * Runs the generic video packetizer and depacketizer on frames built in memory. The packetizer
 * cases go through one helper that drains a frame into a list of packets and checks there that the
 * planned count and the joined payload match the input, so the test itself adds only sizes, header
 * bytes and markers. The depacketizer case feeds hand-written packets to one parser and one result
 * object in turn.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_video_generic.h"

#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_test_helpers.h"

namespace rtcore_qos {
namespace {

using rtp_format_test::Bytes;
using rtp_format_test::Sent;

std::vector<Sent> Packetize(FrameType frame_type, size_t size, size_t max_payload_len,
                            size_t reduction) {
  RtpPacketizerGeneric packetizer(frame_type, max_payload_len, reduction);
  Bytes frame(size);
  // Because 7 is odd, the pattern repeats only after 256 bytes, so lost or swapped parts of a
  // frame show up in the comparison below.
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 7);
  RtpPacketToSend packet(nullptr, 0);
  const size_t planned = packetizer.SetPayloadData(frame.data(), frame.size(), nullptr);
  std::vector<Sent> sent;
  Bytes body;
  while (packetizer.NextPacket(&packet)) {
    const ByteView<const uint8_t> payload = packet.payload();
    sent.push_back({Bytes(payload.data, payload.data + payload.size), packet.Marker()});
    // The header byte is left out so that the joined bodies can equal the frame.
    body.insert(body.end(), payload.data + 1, payload.data + payload.size);
  }
  EXPECT_EQ(sent.size(), planned);
  EXPECT_EQ(body, frame);
  return sent;
}

TEST(RtpPacketizerGenericTest, SplitsTheFrameEvenly) {
  // A limit of 1201 leaves 1200 frame bytes beside the header, so 2500 bytes need three packets;
  // 2500 / 3 is 833 with one byte over, which the last packet takes.
  std::vector<Sent> sent = Packetize(kVideoFrameKey, 2500, 1201, 0);
  ASSERT_EQ(sent.size(), 3u);
  const size_t sizes[] = {833, 833, 834};
  const uint8_t headers[] = {0x03, 0x01, 0x01};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].payload.size(), 1 + sizes[i]);
    EXPECT_EQ(sent[i].payload[0], headers[i]);
    EXPECT_EQ(sent[i].marker, i == 2);
  }

  sent = Packetize(kVideoFrameDelta, 10, 1200, 20);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload[0], 0x02);
  EXPECT_TRUE(sent[0].marker);

  // 2000 + 300 over 1200 per packet: the last leaves 300 bytes free.
  sent = Packetize(kVideoFrameDelta, 2000, 1201, 300);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_LE(sent[1].payload.size(), 1201u - 300);
  EXPECT_TRUE(Packetize(kVideoFrameDelta, 0, 1200, 0).empty());
  // An empty frame that must leave room still goes out, as its header.
  sent = Packetize(kVideoFrameKey, 0, 1200, 20);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, Bytes{0x03});
  EXPECT_TRUE(sent[0].marker);
}

TEST(RtpDepacketizerGenericTest, ReadsTheHeaderByte) {
  RtpDepacketizerGeneric depacketizer;
  DepacketizedPayload parsed;
  const uint8_t key_first[] = {0x03, 0xAA, 0xBB};
  ASSERT_TRUE(depacketizer.Parse(&parsed, key_first, sizeof(key_first)));
  EXPECT_EQ(parsed.frame_type, kVideoFrameKey);
  EXPECT_TRUE(parsed.video.is_first_packet_in_frame);
  EXPECT_EQ(parsed.video.codec, kRtpVideoGeneric);
  EXPECT_EQ(parsed.payload, key_first + 1);
  EXPECT_EQ(parsed.payload_length, 2u);

  // A header alone is a valid packet with an empty payload, and the reused result must lose the
  // first-packet flag of the previous parse.
  const uint8_t delta_later[] = {0x00};
  ASSERT_TRUE(depacketizer.Parse(&parsed, delta_later, sizeof(delta_later)));
  EXPECT_EQ(parsed.frame_type, kVideoFrameDelta);
  EXPECT_FALSE(parsed.video.is_first_packet_in_frame);
  EXPECT_EQ(parsed.payload_length, 0u);

  rtc::LogCaptureForTest log;
  EXPECT_FALSE(depacketizer.Parse(&parsed, delta_later, 0));
  EXPECT_TRUE(log.Contains("<ZAMO> Empty payload.")) << log.Text();
}

}  // namespace
}  // namespace rtcore_qos
