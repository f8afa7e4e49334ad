#include "rtmp/rtmp_pusher.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "rtmp/encoded_media_for_test.h"

namespace avcore {
namespace {

using rtmp_test::AnnexB;
using rtmp_test::Bytes;
using rtmp_test::LengthPrefixed;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};

TEST(RtmpPusherTest, AvcSequenceHeaderIsSizedExactly) {
  NalUnitView sps{kSps.data(), static_cast<int32_t>(kSps.size())};
  NalUnitView pps{kPps.data(), static_cast<int32_t>(kPps.size())};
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

std::vector<Bytes> UnitsOf(const std::vector<NalUnitView>& views) {
  std::vector<Bytes> units;
  for (const NalUnitView& v : views) units.emplace_back(v.data, v.data + v.size);
  return units;
}

TEST(RtmpPusherTest, FramesSplitInEitherByteForm) {
  // A slice with an emulation-prevention byte, which stays part of the unit.
  const Bytes slice = {0x41, 0x9A, 0x00, 0x00, 0x03, 0x00, 0x21};
  // A unit of 300 bytes: its length prefix 00 00 01 2C begins like a 3-byte start code.
  Bytes long_unit(300, 0x5A);
  long_unit[0] = 0x65;
  const Bytes aud = {0x09, 0xF0};
  Bytes mixed = {0x00, 0x00, 0x00};  // leading zero bytes
  mixed.insert(mixed.end(), {0x00, 0x00, 0x01});
  mixed.insert(mixed.end(), kSps.begin(), kSps.end());
  mixed.insert(mixed.end(), {0x00, 0x00, 0x01});  // a 3-byte start code after a 4-byte one
  mixed.insert(mixed.end(), kPps.begin(), kPps.end());
  mixed.insert(mixed.end(), {0x00, 0x00, 0x00, 0x01});
  mixed.insert(mixed.end(), kIdr.begin(), kIdr.end());
  mixed.insert(mixed.end(), {0x00, 0x00});  // trailing zero bytes
  Bytes cut = LengthPrefixed({kSps, kPps});
  cut.resize(cut.size() - 1);
  struct Case {
    const char* name;
    Bytes frame;
    NalByteForm form;
    std::vector<Bytes> units;
  };
  // clang-format off
  const Case kCases[] = {
      {"length-prefixed", LengthPrefixed({kSps, kPps, kIdr}), NalByteForm::kLengthPrefixed,
       {kSps, kPps, kIdr}},
      {"length-prefixed, 256-byte unit", LengthPrefixed({long_unit}), NalByteForm::kLengthPrefixed,
       {long_unit}},
      {"annex b, 4-byte start codes", AnnexB({kSps, kPps, kIdr}), NalByteForm::kAnnexB,
       {kSps, kPps, kIdr}},
      {"annex b, 3-byte start codes", AnnexB({kSps, kPps, slice}, true), NalByteForm::kAnnexB,
       {kSps, kPps, slice}},
      // Read as lengths, 00 00 00 01 would make a one-byte unit of the delimiter's header.
      {"annex b, delimiter first", AnnexB({aud, kSps, kPps, kIdr}), NalByteForm::kAnnexB,
       {aud, kSps, kPps, kIdr}},
      {"annex b, mixed codes and zero bytes", mixed, NalByteForm::kAnnexB, {kSps, kPps, kIdr}},
      {"length past the end", cut, NalByteForm::kNone, {}},
      {"empty unit", LengthPrefixed({Bytes{}, kPps}), NalByteForm::kNone, {}},
      {"length field cut", Bytes{0x00, 0x00}, NalByteForm::kNone, {}},
      {"a start code and zero bytes", Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, NalByteForm::kNone,
       {}},
      {"neither", Bytes{0x12, 0x34, 0x56, 0x78, 0x9A}, NalByteForm::kNone, {}},
  };
  // clang-format on
  for (const Case& c : kCases) {
    std::vector<NalUnitView> units;
    EXPECT_EQ(c.form, SplitNalUnits(c.frame.data(), static_cast<int32_t>(c.frame.size()), &units))
        << c.name;
    EXPECT_EQ(c.units, UnitsOf(units)) << c.name;
    if (c.form != NalByteForm::kNone) {
      EXPECT_EQ(LengthPrefixed(c.units), LengthPrefixedUnits(units)) << c.name;
    }
  }
}

TEST(RtmpPusherTest, ParameterSetsAreTakenByKindAndSize) {
  const Bytes vps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01};
  const Bytes huge_pps = [] {
    Bytes b(kRtmpMaxParamSetSize + 1, 0x11);
    b[0] = 0x68;
    return b;
  }();
  const Bytes other_sps = {0x67, 0x64, 0x00, 0x1F};
  struct Case {
    const char* name;
    bool hevc;
    std::vector<Bytes> units;
    int taken;
    VideoParamSets want;
  };
  // clang-format off
  const Case kCases[] = {
      {"sps, pps, idr", false, {kSps, kPps, kIdr}, 2, {{}, kSps, kPps}},
      {"pps before sps", false, {kPps, kSps}, 2, {{}, kSps, kPps}},
      {"first of each kind", false, {kSps, other_sps, kPps}, 2, {{}, kSps, kPps}},
      {"pps too large for the header", false, {kSps, huge_pps}, 1, {{}, kSps, {}}},
      {"idr alone", false, {kIdr}, 0, {}},
      {"h.265", true, {vps, hsps, hpps, {0x26, 0x01, 0xAF}}, 3, {vps, hsps, hpps}},
      {"h.264 sets in an h.265 stream", true, {kSps, kPps}, 0, {}},
  };
  // clang-format on
  for (const Case& c : kCases) {
    std::vector<NalUnitView> units;
    for (const Bytes& u : c.units) units.push_back({u.data(), static_cast<int32_t>(u.size())});
    VideoParamSets sets;
    EXPECT_EQ(c.taken, TakeParamSets(units, c.hevc, &sets)) << c.name;
    EXPECT_TRUE(sets == c.want) << c.name;
  }
  // Sets of one kind replace that kind only.
  VideoParamSets sets{{}, kSps, kPps};
  const std::vector<NalUnitView> sps_only = {{other_sps.data(), 4}};
  EXPECT_EQ(1, TakeParamSets(sps_only, false, &sets));
  EXPECT_TRUE(sets == (VideoParamSets{{}, other_sps, kPps}));
  EXPECT_TRUE(sets.Complete(false));
  EXPECT_FALSE(sets.Complete(true));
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
  // Dropped by rule (short data) versus a send that cannot happen.
  EXPECT_EQ(kRtmpSendDropped, pusher.SendH264Data(frame.data(), 10, kRtmpFrameKey, 0, 0, false));
  EXPECT_EQ(0, pusher.SendH264Data(frame.data(), static_cast<int32_t>(frame.size()), kRtmpFrameKey,
                                   0, 0, false));
  EXPECT_EQ(kRtmpSendDropped, pusher.SendH265Data(frame.data(), 10, kRtmpFrameKey, 0, 0, false));
  EXPECT_EQ(1, pusher.SendAacData(frame.data(), 0, kRtmpFrameAudio, 0));
  EXPECT_EQ(0, pusher.GetSendBufferSize());
}

// What a pusher does with each video input, in order: 1 taken (parameter sets), 0 on its way
// to the connection (which this pusher lacks, so the send fails and the caller would try again),
// kRtmpSendDropped when it can never be sent and is to be dropped.
TEST(RtmpPusherTest, VideoWithoutParameterSetsIsDroppedInEitherByteForm) {
  Bytes idr(24, 0x5A), slice(24, 0x5A), hevc_idr(24, 0x5A), hevc_slice(24, 0x5A);
  idr[0] = 0x65;
  slice[0] = 0x41;
  hevc_idr[0] = 0x26;    // IDR_W_RADL
  hevc_slice[0] = 0x02;  // TRAIL_R
  hevc_idr[1] = hevc_slice[1] = 0x01;
  const Bytes vps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01};
  constexpr int32_t kKey = kRtmpFrameKey, kInter = kRtmpFrameInter, kSets = kRtmpFrameParamSets;
  constexpr int32_t kDrop = kRtmpSendDropped;
  struct Step {
    int32_t kind;
    Bytes data;
    int32_t want;
  };
  struct Case {
    const char* name;
    bool hevc;
    std::vector<Step> steps;
  };
  // clang-format off
  const Case kCases[] = {
      {"sets in the key frame, annex b", false, {{kKey, AnnexB({kSps, kPps, idr}), 0}}},
      {"sets in the key frame, 3-byte codes", false, {{kKey, AnnexB({kSps, kPps, idr}, true), 0}}},
      {"sets in the key frame, lengths", false, {{kKey, LengthPrefixed({kSps, kPps, idr}), 0}}},
      {"sets apart, lengths", false,
       {{kSets, LengthPrefixed({kSps, kPps}), 1}, {kKey, LengthPrefixed({idr}), 0}}},
      {"sets apart, annex b", false,
       {{kSets, AnnexB({kSps, kPps}, true), 1}, {kKey, AnnexB({idr}, true), 0}}},
      {"sps and pps apart", false,
       {{kSets, AnnexB({kSps}), 1}, {kSets, AnnexB({kPps}), 1}, {kKey, AnnexB({idr}), 0}}},
      {"no sets", false, {{kKey, AnnexB({idr}), kDrop}, {kInter, AnnexB({slice}), kDrop}}},
      {"an sps alone", false, {{kSets, AnnexB({kSps}), 1}, {kKey, AnnexB({idr}), kDrop}}},
      {"a parameter-set packet without sets", false, {{kSets, AnnexB({idr}), kDrop}}},
      {"an inter frame before any header", false, {{kInter, LengthPrefixed({slice}), kDrop}}},
      {"neither byte form", false, {{kKey, Bytes(24, 0x5A), kDrop}}},
      {"an unknown kind", false, {{13, LengthPrefixed({kSps, kPps, idr}), kDrop}}},
      {"h.265 sets in the key frame", true,
       {{kKey, LengthPrefixed({vps, hsps, hpps, hevc_idr}), 0}}},
      {"h.265 sets apart, annex b", true,
       {{kSets, AnnexB({vps, hsps, hpps}), 1}, {kKey, AnnexB({hevc_idr}), 0}}},
      {"h.265 without a vps", true, {{kKey, AnnexB({hsps, hpps, hevc_idr}), kDrop}}},
      {"h.265 inter frame before any header", true, {{kInter, AnnexB({hevc_slice}), kDrop}}},
  };
  // clang-format on
  for (const Case& c : kCases) {
    RtmpPusher pusher;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const int32_t size = static_cast<int32_t>(step.data.size());
      const int32_t result =
          c.hevc ? pusher.SendH265Data(step.data.data(), size, step.kind, 40, 0, false)
                 : pusher.SendH264Data(step.data.data(), size, step.kind, 40, 0, false);
      EXPECT_EQ(step.want, result) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace avcore
