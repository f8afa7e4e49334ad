/*
 * Checks the HEVC packetizer and depacketizer byte by byte against small hand-made NAL units. The
 * packetizer tests run whole frames through the shared PacketizeFrame helper, which also checks
 * the planned count and the size limits, and then look at fragment sizes, header bytes and
 * markers. The depacketizer tests feed literal payloads and compare the bytes handed on, the frame
 * type and the header fields.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_hevc.h"

#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_test_helpers.h"

namespace rtcore_qos {
namespace {

using rtp_format_test::Bytes;
using rtp_format_test::Nalu;
using rtp_format_test::Sent;

// NAL headers: type in bits 1 to 6 of the first byte, TID 1.
const std::vector<uint8_t> kVps = {0x40, 0x01};
const std::vector<uint8_t> kSps = {0x42, 0x01};
const std::vector<uint8_t> kPps = {0x44, 0x01};
// 0x26 >> 1 is 19, an IDR slice, and 0x02 >> 1 is 1, TRAIL_R.
const std::vector<uint8_t> kIdr = {0x26, 0x01};
const std::vector<uint8_t> kTrail = {0x02, 0x01};

// Builds a new packetizer for each frame, so no queue carries over between calls.
std::vector<Sent> Packetize(const std::vector<Bytes>& nalus, size_t max_payload_len,
                            size_t reduction, size_t* planned = nullptr) {
  RtpPacketizerHEVC packetizer(max_payload_len, reduction);
  return rtp_format_test::PacketizeFrame(&packetizer, nalus, max_payload_len, reduction, planned);
}

// Takes off the two-byte payload header and the FU header. The result has meaning for fragments
// only, not for units sent whole.
std::vector<size_t> FuPayloadSizes(const std::vector<Sent>& sent) {
  std::vector<size_t> sizes;
  for (const Sent& s : sent) sizes.push_back(s.payload.size() - 3);
  return sizes;
}

TEST(RtpPacketizerHevcTest, ParameterSetsAloneThenBalancedFragments) {
  const Bytes vps = Nalu(kVps, 24);
  const Bytes sps = Nalu(kSps, 40);
  const Bytes pps = Nalu(kPps, 8);
  const Bytes idr = Nalu(kIdr, 5000);
  const std::vector<Sent> sent = Packetize({vps, sps, pps, idr}, 1200, 0);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0].payload, vps);
  EXPECT_EQ(sent[1].payload, sps);
  EXPECT_EQ(sent[2].payload, pps);
  const std::vector<Sent> fus(sent.begin() + 3, sent.end());
  // The body is 4998 bytes and a fragment holds at most 1197, so four would carry only 4788 and
  // five are needed. 4998 is 5 * 999 + 3, and the three spare bytes go to the last three
  // fragments.
  EXPECT_EQ(FuPayloadSizes(fus), (std::vector<size_t>{999, 999, 1000, 1000, 1000}));
  Bytes body;
  for (size_t i = 0; i < fus.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fus[i].payload[0], 0x62);  // type 49
    EXPECT_EQ(fus[i].payload[1], 0x01);
    const uint8_t expected_fu_header = (i == 0 ? 0x80 : 0) | (i == 4 ? 0x40 : 0) | 19;
    EXPECT_EQ(fus[i].payload[2], expected_fu_header);
    EXPECT_EQ(fus[i].marker, i == 4);
    body.insert(body.end(), fus[i].payload.begin() + 3, fus[i].payload.end());
  }
  // The joined fragments must equal the unit without its NAL header, which travels only in the
  // packet headers.
  EXPECT_EQ(body, Bytes(idr.begin() + 2, idr.end()));
  EXPECT_FALSE(sent[2].marker);
}

TEST(RtpPacketizerHevcTest, LastPacketLeavesRoomForTheReduction) {
  // 1098 + 150 > 1197: two fragments.
  std::vector<Sent> sent = Packetize({Nalu(kTrail, 1100)}, 1200, 150);
  // (1098 + 150) / 2 is 624, and the last fragment gives up the 150: 624 - 150 = 474.
  EXPECT_EQ(FuPayloadSizes(sent), (std::vector<size_t>{624, 474}));
  // The reduction applies to the last NAL unit only.
  sent = Packetize({Nalu(kTrail, 1100), Nalu(kTrail, 10)}, 1200, 150);
  ASSERT_EQ(sent.size(), 2u);
  // The same unit now stays whole, since its body of 1098 fits in 1197 and the reduction falls on
  // the short unit after it.
  EXPECT_EQ(sent[0].payload.size(), 1100u);
}

TEST(RtpPacketizerHevcTest, KeepsLayerIdAndTemporalIdInFragments) {
  // F 0, type 19, LayerId 0b100001, TID 3.
  const std::vector<Sent> sent = Packetize({Nalu({0x27, 0x0B}, 2000)}, 1200, 0);
  ASSERT_EQ(sent.size(), 2u);
  // 0x62 for type 49 plus the LayerId bit of 0x27 gives 0x63; the second byte, with the rest of
  // LayerId and the TID, is copied unchanged.
  EXPECT_EQ(sent[0].payload[0], 0x63);
  EXPECT_EQ(sent[0].payload[1], 0x0B);
}

TEST(RtpPacketizerHevcTest, UnitsWithoutPayloadAreNotSent) {
  // Starts at a value other than 0 so that the check below proves the count was written.
  size_t planned = 99;
  EXPECT_TRUE(Packetize({Bytes{0x02}, Bytes{0x02, 0x01}}, 1200, 0, &planned).empty());
  EXPECT_EQ(planned, 0u);
  const std::vector<Sent> sent = Packetize({Bytes{0x02}, Nalu(kTrail, 3)}, 1200, 0);
  ASSERT_EQ(sent.size(), 1u);
  // The skipped one-byte unit must not disturb the marker of the only packet sent.
  EXPECT_TRUE(sent[0].marker);
}

using rtp_format_test::Depacketize;
using rtp_format_test::Parsed;

TEST(RtpDepacketizerHevcTest, FragmentStartGetsItsNalHeaderBack) {
  RtpDepacketizerHEVC depacketizer;
  // LayerId 0b100001, TID 3; FU header: start, type 19.
  const Bytes start = {0x63, 0x0B, 0x93, 0xAA, 0xBB};
  Parsed p = Depacketize(&depacketizer, start);
  ASSERT_TRUE(p.ok);
  // 0x63 keeps only its LayerId bit and takes type 19 from 0x93: 0x01 | 0x26 = 0x27.
  EXPECT_EQ(p.payload, (Bytes{0x27, 0x0B, 0xAA, 0xBB}));
  EXPECT_EQ(p.out.frame_type, kVideoFrameKey);
  EXPECT_TRUE(p.out.video.is_first_packet_in_frame);
  EXPECT_EQ(p.out.video.codec, kRtpVideoHevc);
  EXPECT_EQ(p.out.video.h264.packetization_type, kH264FuA);
  EXPECT_EQ(p.out.video.h264.nalu_type, 19);
  ASSERT_EQ(p.out.video.h264.nalus_length, 1u);
  EXPECT_EQ(p.out.video.h264.nalus[0].type, 19);

  // FU header 0x53 is the end bit with type 19. With no start bit, the three header bytes are
  // dropped and just 0xCC is handed on.
  p = Depacketize(&depacketizer, {0x63, 0x0B, 0x53, 0xCC});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.payload, Bytes{0xCC});
  EXPECT_FALSE(p.out.video.is_first_packet_in_frame);
  EXPECT_EQ(p.out.video.h264.nalus_length, 0u);

  // A TRAIL_R start whose slice begins the picture.
  p = Depacketize(&depacketizer, {0x62, 0x01, 0x81, 0x80});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.out.frame_type, kVideoFrameDelta);
  EXPECT_TRUE(p.out.video.h264.frame_begin);
}

TEST(RtpDepacketizerHevcTest, SinglePacketsByType) {
  struct Case {
    const char* name;
    Bytes payload;
    FrameType frame_type;
    bool frame_begin;
  };
  // The slice cases differ in the top bit after the NAL header, which flags the first slice of a
  // picture. 0x60 is type 48, an aggregation packet, and must come through undivided as one unit.
  const Case cases[] = {
      {"VPS", Nalu(kVps, 10), kVideoFrameKey, true},
      {"IDR slice", {0x26, 0x01, 0x80}, kVideoFrameDelta, false},
      {"TRAIL_R, first slice", {0x02, 0x01, 0x80}, kVideoFrameDelta, true},
      {"TRAIL_R, later slice", {0x02, 0x01, 0x40}, kVideoFrameDelta, false},
      {"aggregation packet", {0x60, 0x01, 0x00, 0x02, 0x02, 0x01}, kVideoFrameDelta, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpDepacketizerHEVC depacketizer;
    const Parsed p = Depacketize(&depacketizer, c.payload);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.payload, c.payload);
    EXPECT_EQ(p.out.frame_type, c.frame_type);
    EXPECT_EQ(p.out.video.h264.frame_begin, c.frame_begin);
    EXPECT_EQ(p.out.video.h264.packetization_type, kH264SingleNalu);
    EXPECT_EQ(p.out.video.h264.nalu_type, c.payload[0] >> 1);
    EXPECT_EQ(p.out.video.h264.nalus_length, 1u);
  }
}

TEST(RtpDepacketizerHevcTest, ShortPayloadsFail) {
  struct Case {
    Bytes payload;
    const char* log;
  };
  // Each length stops at a different check: no bytes, half a NAL header, and a fragmentation
  // payload without its FU header. The log text shows which check rejected it.
  const Case cases[] = {
      {{}, "<ZAMO> Empty payload."},
      {{0x02}, "<ZAMO> Payload shorter than a NAL unit header."},
      {{0x62, 0x01}, "<ZAMO> FU-A NAL units truncated."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    rtc::LogCaptureForTest log;
    RtpDepacketizerHEVC depacketizer;
    EXPECT_FALSE(Depacketize(&depacketizer, c.payload).ok);
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
}

}  // namespace
}  // namespace rtcore_qos
