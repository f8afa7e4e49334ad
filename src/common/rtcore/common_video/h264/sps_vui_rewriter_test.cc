/*
 * Feeds built and encoder-made H.264 parameter sets through SpsVuiRewriter::RewriteSps and checks
 * the result code, the bytes appended and what a decoder would read from them. Two helpers carry
 * the built cases: Rewrite preloads a destination buffer and runs one pass, and ReadVui unescapes
 * the new payload and walks its VUI bit by bit, independently of the rewriter. Running the output
 * through a second pass shows that a rewritten SPS counts as optimal. The last test works on whole
 * access units and lets libavcodec judge the stream.
 */
#include "common/rtcore/common_video/h264/sps_vui_rewriter.h"

#include <algorithm>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/bit_buffer.h"
#include "common/rtcore/rtc_base/logging.h"
#include "gtest/gtest.h"

namespace rtcore {
namespace {

using Bytes = std::vector<uint8_t>;

using h264_test::LogCapture;

// What a VUI holds, read from a rewritten SPS payload (escaped, after the header byte).
struct VuiView {
  bool present = false;
  bool signal_type = false;
  uint32_t video_format = 0, full_range = 0;
  bool colour = false;
  uint32_t primaries = 0, transfer = 0, matrix = 0;
  bool restriction = false;
  // 99 stands for "not read": the tests expect 0 here, so a VUI without a bitstream restriction
  // cannot pass for one that forbids reordering.
  uint32_t max_num_reorder_frames = 99, max_dec_frame_buffering = 99;
  uint32_t max_num_ref_frames = 0;
};

// Parses the SPS up to its VUI, then reads the VUI fields in bitstream order from the same reader.
// An SPS without a VUI gives a view with present false; a failed parse, a short read or NAL HRD
// parameters give nullopt.
std::optional<VuiView> ReadVui(const Bytes& escaped) {
  Bytes rbsp = H264::ParseRbsp(escaped.data(), escaped.size());
  rtc::BitBuffer r(rbsp.data(), rbsp.size());
  std::optional<SpsFields> sps = SpsParser::ParseSpsUpToVui(&r, false);
  if (!sps) return std::nullopt;
  VuiView v;
  v.max_num_ref_frames = sps->max_num_ref_frames;
  v.present = sps->vui_params_present;
  if (!v.present) return v;
  uint32_t f = 0, t = 0;
  // Failures gather in ok and are judged once at the end, so later reads still run after a failed
  // one. Each optional field must be consumed even when its value is unused, or everything after
  // it is read from the wrong bit.
  bool ok = r.ReadBits(&f, 1);  // aspect ratio
  // Aspect ratio code 255 means an explicit ratio follows, as two 16-bit numbers, hence the 32
  // extra bits.
  if (f) ok &= r.ReadBits(&t, 8) && (t != 255 || r.ConsumeBits(32));
  ok &= r.ReadBits(&f, 1);  // overscan
  if (f) ok &= r.ConsumeBits(1);
  ok &= r.ReadBits(&f, 1);
  v.signal_type = f;
  if (f) {
    ok &= r.ReadBits(&v.video_format, 3) && r.ReadBits(&v.full_range, 1) && r.ReadBits(&f, 1);
    v.colour = f;
    if (f) {
      ok &= r.ReadBits(&v.primaries, 8) && r.ReadBits(&v.transfer, 8) && r.ReadBits(&v.matrix, 8);
    }
  }
  ok &= r.ReadBits(&f, 1);  // chroma location
  if (f) ok &= r.ReadExponentialGolomb(&t) && r.ReadExponentialGolomb(&t);
  ok &= r.ReadBits(&f, 1);  // timing
  // Two 32-bit timing values and the one-bit fixed frame rate flag: 32 + 32 + 1 = 65.
  if (f) ok &= r.ConsumeBits(65);
  uint32_t nal = 0, vcl = 0;
  ok &= r.ReadBits(&nal, 1);
  if (nal) return std::nullopt;                    // not needed by these tests
  ok &= r.ReadBits(&vcl, 1) && r.ReadBits(&f, 1);  // vcl hrd, pic_struct
  ok &= r.ReadBits(&f, 1);
  v.restriction = f;
  if (f) {
    ok &= r.ConsumeBits(1);
    // Four Exp-Golomb limits on picture size, macroblock size and motion vectors come before the
    // two values wanted here.
    for (int i = 0; i < 4; ++i) ok &= r.ReadExponentialGolomb(&t);
    ok &= r.ReadExponentialGolomb(&v.max_num_reorder_frames) &&
          r.ReadExponentialGolomb(&v.max_dec_frame_buffering);
  }
  if (!ok) return std::nullopt;
  return v;
}

// Runs one pass with the current contents of `out` already in the destination, then copies the
// whole buffer back. Callers can therefore put a marker byte in `out` and see whether output was
// appended after it or the buffer was left alone.
SpsVuiRewriter::ParseResult Rewrite(const Bytes& sps, Bytes* out,
                                    const avbase::ColorSpace* cs = nullptr) {
  std::optional<SpsFields> fields;
  rtc::Buffer buffer = h264_test::FromBytes(*out);
  SpsVuiRewriter::ParseResult result =
      SpsVuiRewriter::RewriteSps(sps.data(), sps.size(), &fields, &buffer, cs);
  *out = h264_test::ToBytes(buffer);
  if (result != SpsVuiRewriter::kFailure) {
    EXPECT_TRUE(fields.has_value());
  }
  return result;
}

TEST(SpsVuiRewriterTest, ResultsForEachKindOfSps) {
  h264_test::SpsFields no_vui;
  no_vui.max_num_ref_frames = 3;
  h264_test::SpsFields poc2 = no_vui;
  // This case also lacks a VUI, so its different result from the first case comes from the picture
  // order count type alone.
  poc2.poc_type = 2;
  h264_test::SpsFields optimal;
  optimal.vui = true;
  optimal.vui_timing = true;
  optimal.vui_restriction = true;
  optimal.max_num_reorder_frames = 0;
  optimal.max_dec_frame_buffering = 1;
  h264_test::SpsFields reorder = optimal;
  reorder.max_num_reorder_frames = 2;
  reorder.max_dec_frame_buffering = 3;
  // Keeps the timing fields and adds a signal type with colours, so the restriction has to be
  // added behind existing content that must survive.
  h264_test::SpsFields vui_no_restriction = optimal;
  vui_no_restriction.vui_restriction = false;
  vui_no_restriction.vui_signal_type = true;
  vui_no_restriction.vui_colour = true;
  struct Case {
    const char* name;
    h264_test::SpsFields fields;
    SpsVuiRewriter::ParseResult result;
  };
  const Case cases[] = {
      {"no vui", no_vui, SpsVuiRewriter::kVuiRewritten},
      {"poc type 2", poc2, SpsVuiRewriter::kPocOk},
      {"optimal vui", optimal, SpsVuiRewriter::kVuiOk},
      {"reordering vui", reorder, SpsVuiRewriter::kVuiRewritten},
      {"vui without restriction", vui_no_restriction, SpsVuiRewriter::kVuiRewritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sps = h264_test::BuildSps(c.fields);
    Bytes out = {0xEE};  // output is appended
    ASSERT_EQ(Rewrite(sps, &out), c.result);
    if (c.result != SpsVuiRewriter::kVuiRewritten) {
      EXPECT_EQ(out, Bytes{0xEE});
      continue;
    }
    ASSERT_EQ(out[0], 0xEE);
    Bytes rewritten(out.begin() + 1, out.end());
    EXPECT_LE(rewritten.size(), sps.size() + SpsVuiRewriter::kMaxVuiGrowth);
    std::optional<VuiView> vui = ReadVui(rewritten);
    ASSERT_TRUE(vui);
    EXPECT_TRUE(vui->present);
    EXPECT_TRUE(vui->restriction);
    EXPECT_EQ(vui->max_num_reorder_frames, 0u);
    // The expected value follows the case's own reference frame count: 3 for the SPS without a
    // VUI, the builder's default for the others.
    EXPECT_EQ(vui->max_dec_frame_buffering, c.fields.max_num_ref_frames);
    // The rest of the SPS survives: size, colours and a second pass finds nothing to do.
    std::optional<SpsFields> before = SpsParser::ParseSps(sps.data(), sps.size());
    std::optional<SpsFields> after = SpsParser::ParseSps(rewritten.data(), rewritten.size());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, before->width);
    EXPECT_EQ(after->height, before->height);
    EXPECT_EQ(after->colour_primaries, before->colour_primaries);
    Bytes again;
    // A second pass must find the restriction the first one wrote; any other result would mean the
    // output is not stable.
    EXPECT_EQ(Rewrite(rewritten, &again), SpsVuiRewriter::kVuiOk);
  }

  // An SPS cut inside its VUI fails and leaves the destination alone.
  const Bytes cut_source = h264_test::BuildSps(reorder);
  const Bytes cut(cut_source.begin(), cut_source.end() - 3);
  Bytes out = {0xEE};
  {
    LogCapture log;
    EXPECT_EQ(Rewrite(cut, &out), SpsVuiRewriter::kFailure);
    // These checks pin the log text, including the two spaces before the parenthesis, so rewording
    // the message breaks the test.
    EXPECT_TRUE(log.Contains("CopyAndRewriteVui:  (line:")) << log.Text();
    EXPECT_TRUE(log.Contains(") FAILED: "));
    EXPECT_TRUE(log.Contains("Failed to parse/copy SPS VUI."));
  }
  EXPECT_EQ(out, Bytes{0xEE});
  // The uncut SPS needs rewriting, so the null destination is what fails here. A null field output
  // alone is accepted, as the stream test below shows.
  EXPECT_EQ(
      SpsVuiRewriter::RewriteSps(cut_source.data(), cut_source.size(), nullptr, nullptr, nullptr),
      SpsVuiRewriter::kFailure);
}

TEST(SpsVuiRewriterTest, ColourSpaceIsWrittenAndAlwaysRewrites) {
  const avbase::ColorSpace cs = h264_test::MakeColorSpace(1, 1, 1, 2);
  h264_test::SpsFields no_vui;
  h264_test::SpsFields optimal;
  // The same restriction values gave kVuiOk without a colour space; passing one must force a
  // rewrite even though reordering is already ruled out.
  optimal.vui = true;
  optimal.vui_restriction = true;
  optimal.max_num_reorder_frames = 0;
  optimal.max_dec_frame_buffering = 1;
  h264_test::SpsFields signal_no_colour = optimal;
  signal_no_colour.vui_signal_type = true;
  // Starts from limited range, so the full_range of 1 expected below must come from the colour
  // space and not from the input.
  signal_no_colour.vui_full_range = 0;
  h264_test::SpsFields bt601 = signal_no_colour;
  bt601.vui_colour = true;
  struct Case {
    const char* name;
    h264_test::SpsFields fields;
    uint32_t video_format;
  };
  const Case cases[] = {{"no vui", no_vui, 5},
                        {"optimal vui without signal type", optimal, 5},
                        {"signal type without colour", signal_no_colour, 5},
                        {"bt601 colours", bt601, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_EQ(Rewrite(h264_test::BuildSps(c.fields), &out, &cs), SpsVuiRewriter::kVuiRewritten);
    std::optional<VuiView> vui = ReadVui(out);
    ASSERT_TRUE(vui);
    EXPECT_TRUE(vui->signal_type);
    EXPECT_EQ(vui->video_format, c.video_format);
    EXPECT_EQ(vui->full_range, 1u);
    EXPECT_TRUE(vui->colour);
    EXPECT_EQ(vui->primaries, 1u);
    EXPECT_EQ(vui->transfer, 1u);
    EXPECT_EQ(vui->matrix, 1u);
    EXPECT_EQ(vui->max_num_reorder_frames, 0u);
    EXPECT_EQ(vui->max_dec_frame_buffering, 1u);
  }
}

TEST(SpsVuiRewriterTest, ZeroRunsAreEscapedAndBadInputLeavesDestinationAlone) {
  // Colour codes 0, 0, 0 put a long run of zero bits into the rewritten payload.
  const avbase::ColorSpace zeros = h264_test::MakeColorSpace(0, 0, 0, 0);
  Bytes out;
  ASSERT_EQ(Rewrite(h264_test::BuildSps({}), &out, &zeros), SpsVuiRewriter::kVuiRewritten);
  const Bytes epb = {0, 0, 3};
  EXPECT_NE(std::search(out.begin(), out.end(), epb.begin(), epb.end()), out.end());
  // Two zero bytes followed by 0, 1 or 2 must not occur in an escaped payload; a following 3 is
  // the escape byte. Writing the bound as i + 2 avoids unsigned wraparound on very short output.
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    EXPECT_FALSE(out[i] == 0 && out[i + 1] == 0 && out[i + 2] <= 2) << i;
  }
  std::optional<VuiView> vui = ReadVui(out);
  ASSERT_TRUE(vui);
  EXPECT_EQ(vui->primaries, 0u);
  EXPECT_EQ(vui->matrix, 0u);

  // HRD parameters are copied in step; a truncated SPS leaves the destination untouched
  // unless it was rewritten.
  h264_test::SpsFields hrd;
  hrd.vui = true;
  hrd.vui_timing = true;
  hrd.vui_nal_hrd = true;
  hrd.vui_restriction = true;
  hrd.max_num_reorder_frames = 1;
  const Bytes full = h264_test::BuildSps(hrd);
  Bytes whole;
  ASSERT_EQ(Rewrite(full, &whole), SpsVuiRewriter::kVuiRewritten);
  Bytes again;
  // ReadVui gives up on NAL HRD parameters, so a second pass checks them instead: it reaches the
  // restriction correctly only if the HRD fields were copied bit for bit in step.
  EXPECT_EQ(Rewrite(whole, &again), SpsVuiRewriter::kVuiOk);
  // Tries prefixes from the empty input up to two bytes short of the full SPS, each with a fresh
  // destination holding one marker byte.
  for (size_t n = 0; n + 1 < full.size(); ++n) {
    rtc::Buffer dest = h264_test::FromBytes({7});
    SpsVuiRewriter::ParseResult r =
        SpsVuiRewriter::RewriteSps(full.data(), n, nullptr, &dest, nullptr);
    if (r != SpsVuiRewriter::kVuiRewritten) {
      EXPECT_EQ(h264_test::ToBytes(dest), Bytes{7}) << n;
    }
  }
}

TEST(SpsVuiRewriterTest, RewrittenX264StreamsStillDecode) {
  // Without B-frames libx264 uses pic_order_cnt_type 2: nothing to rewrite.
  h264_test::EncodeOptions plain;
  plain.frames = 1;
  std::vector<h264_test::EncodedPicture> p = h264_test::EncodeX264(plain);
  ASSERT_FALSE(p.empty());
  for (const H264::NaluIndex& i : H264::FindNaluIndices(p[0].data.data(), p[0].data.size())) {
    if (H264::ParseNaluType(p[0].data[i.payload_start_offset]) != H264::kSps) continue;
    rtc::Buffer out;
    // The payload offset points at the NAL header byte, which RewriteSps does not take, so the
    // start moves up by one and the size drops by one.
    EXPECT_EQ(SpsVuiRewriter::RewriteSps(&p[0].data[i.payload_start_offset + 1], i.payload_size - 1,
                                         nullptr, &out, nullptr),
              SpsVuiRewriter::kPocOk);
    EXPECT_TRUE(out.empty());
  }

  // Interlaced coding uses pic_order_cnt_type 0; rewrite its SPS with BT.709 full range
  // and check that libavcodec decodes every picture with the new colour description.
  std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeInterlaced(10, 640, 360);
  ASSERT_EQ(pics.size(), 10u);
  const avbase::ColorSpace cs = h264_test::MakeColorSpace(1, 1, 1, 2);
  std::vector<Bytes> units;
  int rewritten = 0;
  for (const h264_test::EncodedPicture& pic : pics) {
    rtc::Buffer au;
    for (const H264::NaluIndex& i : H264::FindNaluIndices(pic.data.data(), pic.data.size())) {
      const uint8_t* nalu = &pic.data[i.payload_start_offset];
      static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
      au.AppendData(kStartCode, sizeof(kStartCode));
      // The header byte is copied first because RewriteSps neither reads nor writes it; its output
      // then lands directly behind it in the access unit.
      au.AppendData(nalu, 1);
      if (H264::ParseNaluType(nalu[0]) == H264::kSps) {
        ASSERT_EQ(SpsVuiRewriter::RewriteSps(nalu + 1, i.payload_size - 1, nullptr, &au, &cs),
                  SpsVuiRewriter::kVuiRewritten);
        ++rewritten;
      } else {
        au.AppendData(nalu + 1, i.payload_size - 1);
      }
    }
    units.push_back(h264_test::ToBytes(au));
  }
  // Ten pictures fit inside the default group of 30, so the encoder is expected to send its SPS
  // once.
  EXPECT_EQ(rewritten, 1);
  // Strict decoding is the default, so an error-level log line from the decoder is enough to set
  // d.error.
  h264_test::DecodeResult d = h264_test::DecodeH264(units);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.frames, 10);
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 360);
  // The encoder options left the colour fields unspecified, so these values can only come from the
  // rewritten SPS. Range code 2 in the colour space shows up as libavcodec's full range,
  // AVCOL_RANGE_JPEG.
  EXPECT_EQ(d.primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(d.transfer, AVCOL_TRC_BT709);
  EXPECT_EQ(d.matrix, AVCOL_SPC_BT709);
  EXPECT_EQ(d.range, AVCOL_RANGE_JPEG);
}

}  // namespace
}  // namespace rtcore
