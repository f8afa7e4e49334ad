#include "rtmp/rtmp_pusher.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "rtmp/encoded_media_for_test.h"

namespace avcore {
namespace {

using rtmp_test::Bytes;
using rtmp_test::LengthPrefixed;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};

TEST(RtmpPusherTest, AvcSequenceHeaderIsSizedExactly) {
  ParamSetView sps{kSps.data(), static_cast<int32_t>(kSps.size())};
  ParamSetView pps{kPps.data(), static_cast<int32_t>(kPps.size())};
  const Bytes body = AvcSequenceHeader(sps, pps);
  Bytes want = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x07};
  want.insert(want.end(), kSps.begin(), kSps.end());
  want.insert(want.end(), {0x01, 0x00, 0x04});
  want.insert(want.end(), kPps.begin(), kPps.end());
  EXPECT_EQ(want, body);
  EXPECT_EQ(kSps.size() + kPps.size() + 16, body.size());
}

TEST(RtmpPusherTest, HevcSequenceHeaderByteByByte) {
  const Bytes vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01, 0x01}, pps = {0x44, 0x01};
  const Bytes body = HevcSequenceHeader({vps.data(), 3}, {sps.data(), 4}, {pps.data(), 2});
  // clang-format off
  const Bytes want = {0x1C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x5A, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8,
                      0x00, 0x00, 0x0F, 0x03,
                      0x20, 0x00, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0C,        // VPS array
                      0x21, 0x00, 0x01, 0x00, 0x04, 0x42, 0x01, 0x01, 0x01,  // SPS array
                      0x22, 0x00, 0x01, 0x00, 0x02, 0x44, 0x01};             // PPS array
  // clang-format on
  EXPECT_EQ(want, body);
  EXPECT_EQ(vps.size() + sps.size() + pps.size() + 43, body.size());
}

TEST(RtmpPusherTest, FrameAndAudioBodies) {
  const Bytes frame = LengthPrefixed({kIdr});
  const Bytes sei = {0xAA, 0xBB};
  Bytes key = {0x17, 0x01, 0x01, 0x02, 0x03, 0xAA, 0xBB};
  key.insert(key.end(), frame.begin(), frame.end());
  EXPECT_EQ(key, VideoFrameBody(0x17, 0x010203, sei.data(), 2, frame.data(),
                                static_cast<int32_t>(frame.size())));
  Bytes inter = {0x27, 0x01, 0x00, 0x00, 0x28};
  inter.insert(inter.end(), frame.begin(), frame.end());
  EXPECT_EQ(inter,
            VideoFrameBody(0x27, 40, nullptr, 0, frame.data(), static_cast<int32_t>(frame.size())));
  const Bytes asc = {0x12, 0x10};
  EXPECT_EQ((Bytes{0xAF, 0x00, 0x12, 0x10}), AacBody(0x00, asc.data(), 2));
  EXPECT_EQ((Bytes{0xAF, 0x01, 0x21, 0x00}), AacBody(0x01, (const uint8_t*)"\x21\x00", 2));
}

TEST(RtmpPusherTest, ParamSetReadsStayInsideTheFrameAndCheckTypes) {
  static constexpr uint8_t kAvc[2] = {7, 8};
  struct Case {
    const char* name;
    Bytes frame;
    int bad;
  };
  Bytes truncated = LengthPrefixed({kSps, kPps});
  truncated.resize(truncated.size() - 1);
  Bytes huge = LengthPrefixed({kSps});
  huge.insert(huge.end(), {0x00, 0x00, 0x04, 0x01});  // a 1025-byte PPS
  huge.resize(huge.size() + 1025, 0x68);
  const Case kCases[] = {
      {"good", LengthPrefixed({kSps, kPps, kIdr}), -1},
      {"pps past the end", truncated, 1},
      {"pps above the limit", huge, 1},
      {"no sps first", LengthPrefixed({kPps, kSps}), 0},
      {"empty unit", LengthPrefixed({Bytes{}, kPps}), 0},
      {"length field cut", Bytes{0x00, 0x00}, 0},
  };
  for (const Case& c : kCases) {
    ParamSetView sets[2];
    EXPECT_EQ(c.bad, ReadParamSets(c.frame.data(), static_cast<int32_t>(c.frame.size()), false,
                                   kAvc, 2, sets))
        << c.name;
  }
  static constexpr uint8_t kHevc[3] = {32, 33, 34};
  const Bytes hevc = LengthPrefixed({{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}});
  ParamSetView sets[3];
  ASSERT_EQ(-1,
            ReadParamSets(hevc.data(), static_cast<int32_t>(hevc.size()), true, kHevc, 3, sets));
  EXPECT_EQ(0x44, sets[2].data[0]);
  EXPECT_EQ(2, sets[2].size);
}

// Parses a length-prefixed SEI NAL unit back: payload type, size and the unescaped payload.
struct ParsedSei {
  size_t size_bytes = 0;
  int payload_size = 0;
  Bytes payload;
};
ParsedSei ParseSei(const Bytes& nal) {
  ParsedSei p;
  const uint32_t length = (nal[0] << 24) | (nal[1] << 16) | (nal[2] << 8) | nal[3];
  EXPECT_EQ(nal.size(), length + 4u);
  EXPECT_EQ(0x06, nal[4]);
  const Bytes rbsp = rtcore::H264::ParseRbsp(nal.data() + 5, nal.size() - 5);
  EXPECT_EQ(0x05, rbsp[0]);
  size_t at = 1;
  while (rbsp[at] == 0xFF) p.payload_size += rbsp[at++];
  p.payload_size += rbsp[at++];
  p.size_bytes = at - 1;
  p.payload.assign(rbsp.begin() + at, rbsp.end() - 1);
  EXPECT_EQ(0x80, rbsp.back());
  return p;
}

TEST(RtmpPusherTest, SeiPayloadSizeCodingAndEscaping) {
  const Bytes a(238, 0x11);
  ParsedSei p = ParseSei(SeiNalUnit(a.data(), 238, false));
  EXPECT_EQ(1u, p.size_bytes);
  EXPECT_EQ(254, p.payload_size);
  const Bytes b(239, 0x11);
  const Bytes nal = SeiNalUnit(b.data(), 239, true);
  EXPECT_EQ(0xFF, nal[6]);
  EXPECT_EQ(0x00, nal[7]);
  p = ParseSei(nal);
  EXPECT_EQ(2u, p.size_bytes);
  EXPECT_EQ(255, p.payload_size);
  EXPECT_EQ(0x3e, p.payload[0]);  // the delay UUID

  // Zeros in the user data are escaped, so no start code appears inside the unit, and the
  // NAL length counts the escaped bytes.
  const Bytes zeros(4000, 0x00);
  const Bytes escaped = SeiNalUnit(zeros.data(), 4000, false);
  EXPECT_GT(escaped.size(), 4000u + 16 + 4 + 16);
  for (size_t i = 4; i + 2 < escaped.size(); ++i) {
    ASSERT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 1) << i;
  }
  p = ParseSei(escaped);
  EXPECT_EQ(4016, p.payload_size);
  EXPECT_EQ(Bytes(zeros.begin(), zeros.end()), Bytes(p.payload.begin() + 16, p.payload.end()));
}

TEST(RtmpPusherTest, WithoutAConnectionNothingIsSentAndBadInputIsRefused) {
  RtmpPusher pusher;
  EXPECT_FALSE(pusher.IsConnected());
  EXPECT_EQ(kRtmpConnectBadUrl, pusher.Connect(nullptr, nullptr, nullptr, ""));
  EXPECT_EQ(kRtmpConnectBadUrl, pusher.Connect("rtmp://", nullptr, nullptr, ""));
  // A user part is refused before any connect, not read as the host.
  EXPECT_EQ(kRtmpConnectSetupUrlFailed,
            pusher.Connect("rtmp://alice:SECRET@127.0.0.1:1/live/x", nullptr, nullptr, ""));
  // Nothing listens on port 1 of loopback.
  EXPECT_EQ(kRtmpConnectFailed, pusher.Connect("rtmp://127.0.0.1:1/live/x", nullptr, nullptr, ""));
  EXPECT_FALSE(pusher.IsConnected());
  const Bytes sei(10, 1);
  EXPECT_EQ(0, pusher.SetSei(nullptr, 10, 1, 0, false, false, nullptr, nullptr));
  EXPECT_EQ(-1, pusher.SetSei(sei.data(), 0, 1, 0, false, false, nullptr, nullptr));
  EXPECT_EQ(-1, pusher.SetSei(sei.data(), 4001, 1, 0, false, false, nullptr, nullptr));
  const Bytes frame = LengthPrefixed({kSps, kPps, kIdr});
  // Skipped by rule (short data) versus a send that cannot happen.
  EXPECT_EQ(1, pusher.SendH264Data(frame.data(), 10, kRtmpFrameKey, 0, 0, false));
  EXPECT_EQ(0, pusher.SendH264Data(frame.data(), static_cast<int32_t>(frame.size()), kRtmpFrameKey,
                                   0, 0, false));
  EXPECT_EQ(0, pusher.SendH265Data(frame.data(), 10, kRtmpFrameKey, 0, 0, false));
  EXPECT_EQ(1, pusher.SendAacData(frame.data(), 0, kRtmpFrameAudio, 0));
  EXPECT_EQ(0, pusher.GetSendBufferSize());
}

}  // namespace
}  // namespace avcore
