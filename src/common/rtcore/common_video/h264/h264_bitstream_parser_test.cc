/*
 * Checks the slice QP parser against two sources: streams encoded by x264 at a fixed QP, and
 * hand-built NAL units for limits and failures. The built units show which errors clear stored
 * state and which leave it alone, so the order of the steps on a shared parser matters.
 */
#include "common/rtcore/common_video/h264/h264_bitstream_parser.h"

#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "gtest/gtest.h"

namespace rtcore {
namespace {

using Bytes = std::vector<uint8_t>;
using h264_test::AnnexB;
using h264_test::WithHeader;

// The second case makes the parser walk weight tables, B-slice fields and cabac_init_idc; a
// misread there would show up as a QP outside the narrow range allowed.
TEST(H264BitstreamParserTest, SliceQpMatchesX264FixedQp) {
  constexpr int kQp = 30;
  struct Case {
    const char* name;
    int b_frames;
    const char* preset;
  };
  // Baseline (CAVLC, P only) and a stream with CABAC, B slices and weighted prediction.
  const Case cases[] = {{"ultrafast", 0, "ultrafast"}, {"b-frames", 2, "veryfast"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h264_test::EncodeOptions o;
    o.frames = 8;
    o.qp = kQp;
    o.b_frames = c.b_frames;
    o.preset = c.preset;
    std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeX264(o);
    ASSERT_EQ(pics.size(), 8u);
    H264BitstreamParser parser;
    // The first picture is parsed ahead of the loop so that pps() holds a value when it is
    // dereferenced below; the loop then parses it again.
    ASSERT_TRUE(parser.ParseBitstream(pics[0].data.data(), pics[0].data.size()));
    EXPECT_EQ(parser.pps()->entropy_coding_mode_flag, c.b_frames > 0);
    int p_frames_at_qp = 0;
    for (const h264_test::EncodedPicture& pic : pics) {
      ASSERT_TRUE(parser.ParseBitstream(pic.data.data(), pic.data.size()));
      int qp = -1;
      ASSERT_TRUE(parser.GetLastSliceQp(&qp));
      if (pic.key) {
        EXPECT_TRUE(parser.is_idr());
        EXPECT_LT(qp, kQp);  // key frames get a lower quantiser
      } else {
        EXPECT_FALSE(parser.is_idr());
        EXPECT_GE(qp, kQp);  // P at the asked QP, B slightly above
        EXPECT_LE(qp, kQp + 4);
        if (qp == kQp) ++p_frames_at_qp;
      }
    }
    EXPECT_GE(p_frames_at_qp, 1);
  }
}

TEST(H264BitstreamParserTest, BuiltSlicesQpLimitsAndMissingParameterSets) {
  const Bytes sps = WithHeader(0x67, h264_test::BuildSps({}));
  const Bytes pps = WithHeader(0x68, h264_test::BuildPps({}));
  struct Case {
    int32_t delta;
    bool parses;
    bool qp_ok;
    int qp;
  };
  // The built PPS has a base of 26, so -26 and 25 reach exactly 0 and 51. Deltas -51 and -27 parse
  // but sum to -25 and -1, while -52 and 52 already fail in the header.
  const Case cases[] = {
      {0, true, true, 26},   {-26, true, true, 0},   {25, true, true, 51},  {-51, true, false, 0},
      {-27, true, false, 0}, {-52, false, false, 0}, {52, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    H264BitstreamParser parser;
    Bytes au = AnnexB({sps, pps, h264_test::BuildPSlice(c.delta)});
    EXPECT_EQ(parser.ParseBitstream(au.data(), au.size()), c.parses);
    int qp = -1;
    EXPECT_EQ(parser.GetLastSliceQp(&qp), c.qp_ok);
    if (c.qp_ok) {
      EXPECT_EQ(qp, c.qp);
      EXPECT_EQ(parser.frame_num(), 1);
    }
  }

  // A slice before any PPS fails; the SPS alone is kept.
  H264BitstreamParser parser;
  Bytes no_pps = AnnexB({sps, h264_test::BuildPSlice(0)});
  EXPECT_FALSE(parser.ParseBitstream(no_pps.data(), no_pps.size()));
  EXPECT_TRUE(parser.sps());
  EXPECT_FALSE(parser.pps());
  // Calling the header parser directly shows the result code that ParseBitstream reduces to false.
  Bytes slice = h264_test::BuildPSlice(0);
  EXPECT_EQ(parser.ParseNonParameterSetNalu(slice.data(), slice.size(), 1),
            H264BitstreamParser::kInvalidStream);

  // Every truncation of a slice fails without reading past it; parameter sets stay.
  Bytes ps = AnnexB({sps, pps});
  ASSERT_TRUE(parser.ParseBitstream(ps.data(), ps.size()));
  // Starts at length 0, which covers the empty-input check as well as reads that run out inside
  // the header.
  for (size_t n = 0; n + 1 < slice.size(); ++n) {
    Bytes cut(slice.begin(), slice.begin() + n);
    EXPECT_NE(parser.ParseNonParameterSetNalu(cut.data(), cut.size(), 1), H264BitstreamParser::kOk);
  }
  EXPECT_TRUE(parser.pps());
  // A broken SPS clears the stored one.
  Bytes bad_sps = AnnexB({WithHeader(0x67, {0x42})});
  EXPECT_FALSE(parser.ParseBitstream(bad_sps.data(), bad_sps.size()));
  EXPECT_FALSE(parser.sps());
  // Extension slices are refused as unsupported.
  H264BitstreamParser ext;
  ASSERT_TRUE(ext.ParseBitstream(ps.data(), ps.size()));
  // The type comes from the argument, not from the header byte, which still says 1 here.
  EXPECT_EQ(ext.ParseNonParameterSetNalu(slice.data(), slice.size(), 20),
            H264BitstreamParser::kUnsupportedStream);
}

}  // namespace
}  // namespace rtcore
