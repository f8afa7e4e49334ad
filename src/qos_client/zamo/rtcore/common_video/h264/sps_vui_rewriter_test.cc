/*
 * Checks the real-time stack's SPS rewriter on built SPSs and on streams encoded with x264. The
 * result tests build an SPS from field values, pass it through Rewrite and compare the result
 * code, the output bytes, the record and the log lines. Their output starts with a marker byte, so
 * that appending, overwriting and leaving alone can be told apart. The stream test puts the
 * rewritten SPSs back into whole access units and decodes them.
 */
#include "qos_client/zamo/rtcore/common_video/h264/sps_vui_rewriter.h"

#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "gtest/gtest.h"

namespace rtcore_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using h264_test::LogCapture;
namespace H264 = rtcore::H264;

// Seeds the destination with *out and copies the whole buffer back, so bytes present before the
// call take part in the comparison. A null record is passed on as it is.
SpsVuiRewriter::RewriteResult Rewrite(const Bytes& sps, Bytes* out,
                                      std::optional<SpsRecord>* record) {
  rtc::Buffer buffer = h264_test::FromBytes(*out);
  const SpsVuiRewriter::RewriteResult result =
      SpsVuiRewriter::ParseAndRewriteSps(sps.data(), sps.size(), record, &buffer);
  *out = h264_test::ToBytes(buffer);
  return result;
}

// With max_num_ref_frames fixed at 1, the arguments (0, 1) describe a VUI that is already optimal,
// while (0, 2) allows more buffering than the reference frames need and is rewritten.
h264_test::SpsFields RestrictedVui(uint32_t max_num_reorder_frames,
                                   uint32_t max_dec_frame_buffering) {
  h264_test::SpsFields s;
  s.max_num_ref_frames = 1;
  s.vui = true;
  s.vui_timing = true;
  s.vui_restriction = true;
  s.max_num_reorder_frames = max_num_reorder_frames;
  s.max_dec_frame_buffering = max_dec_frame_buffering;
  return s;
}

TEST(ZamoSpsVuiRewriterTest, ResultsThroughTheRealTimeEntryPoint) {
  h264_test::SpsFields poc2;
  // With pic_order_cnt_type 2 the output order equals the decoding order, so there is no
  // reordering to restrict and nothing is appended.
  poc2.poc_type = 2;
  {
    std::optional<SpsRecord> record;
    Bytes out = {0xEE};
    EXPECT_EQ(Rewrite(h264_test::BuildSps(poc2), &out, &record), SpsVuiRewriter::kPocNoReorder);
    EXPECT_EQ(out, Bytes{0xEE});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->width, 320u);
    EXPECT_EQ(record->pic_order_cnt_type, 2u);
  }
  {
    // The note is a verbose line: a sink from debug up does not see it.
    LogCapture verbose;
    LogCapture debug(0, rtc::kLogDebug);
    std::optional<SpsRecord> record;
    Bytes out = {0xEE};
    EXPECT_EQ(Rewrite(h264_test::BuildSps(RestrictedVui(0, 1)), &out, &record),
              SpsVuiRewriter::kVuiAlreadyOptimal);
    EXPECT_EQ(out, Bytes{0xEE});
    EXPECT_TRUE(record);
    EXPECT_TRUE(verbose.Contains("<ZAMO> VUI bitstream already contains an optimal VUI."))
        << verbose.Text();
    EXPECT_FALSE(debug.Contains("optimal VUI")) << debug.Text();
  }
  {
    // max_dec_frame_buffering 2 becomes max_num_ref_frames (1); every other bit stays.
    Bytes out = {0xEE};
    EXPECT_EQ(Rewrite(h264_test::BuildSps(RestrictedVui(0, 2)), &out, nullptr),
              SpsVuiRewriter::kSpsRewritten);
    // The marker stays first because the rewriter appends; the rest must equal what the builder
    // makes for (0, 1).
    Bytes expected = {0xEE};
    const Bytes optimal = h264_test::BuildSps(RestrictedVui(0, 1));
    expected.insert(expected.end(), optimal.begin(), optimal.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(ZamoSpsVuiRewriterTest, VuiCutShortFailsButReportsTheSps) {
  h264_test::SpsFields s = RestrictedVui(2, 3);
  // 40 macroblocks of 16 pixels give the width of 640 checked below, and 30 map units give the
  // height of 480.
  s.width_mbs = 40;
  s.height_map_units = 30;
  const Bytes full = h264_test::BuildSps(s);
  // The size fields come before the VUI in an SPS, so losing the last three bytes breaks only the
  // VUI copy: the record is filled although the result is a failure.
  const Bytes cut(full.begin(), full.end() - 3);
  LogCapture log;
  std::optional<SpsRecord> record;
  Bytes out = {0xEE};
  EXPECT_EQ(Rewrite(cut, &out, &record), SpsVuiRewriter::kRewriteFailed);
  EXPECT_EQ(out, Bytes{0xEE});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->width, 640u);
  EXPECT_EQ(record->height, 480u);
  EXPECT_TRUE(log.Contains("<ZAMO> CopyAndRewriteVui:  (line:")) << log.Text();
  EXPECT_TRUE(log.Contains(") FAILED: source->ReadExponentialGolomb(")) << log.Text();
  EXPECT_TRUE(log.Contains("<ZAMO> Failed to parse/copy SPS VUI.")) << log.Text();

  // Bytes that are no SPS at all give no record.
  record.reset();
  const Bytes junk = {0xFF};
  EXPECT_EQ(Rewrite(junk, &out, &record), SpsVuiRewriter::kRewriteFailed);
  // This depends on the reset above, since the rewriter does not clear an old record when nothing
  // parses.
  EXPECT_FALSE(record);
}

TEST(ZamoSpsVuiRewriterDeathTest, NullDestinationIsFatal) {
  const Bytes sps = h264_test::BuildSps({});
  // The null record is allowed; it is the null destination that trips the check.
  EXPECT_DEATH(SpsVuiRewriter::ParseAndRewriteSps(sps.data(), sps.size(), nullptr, nullptr),
               "Check failed: destination != nullptr");
}

// Rewrites the SPS of each access unit through the real-time entry point.
std::vector<Bytes> RewriteStream(const std::vector<h264_test::EncodedPicture>& pics,
                                 SpsVuiRewriter::RewriteResult expected) {
  std::vector<Bytes> units;
  for (const h264_test::EncodedPicture& pic : pics) {
    rtc::Buffer au;
    for (const H264::NaluIndex& i : H264::FindNaluIndices(pic.data.data(), pic.data.size())) {
      const uint8_t* nalu = &pic.data[i.payload_start_offset];
      static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
      // The header byte is copied here because the rewriter takes and appends only what follows
      // it.
      au.AppendData(kStartCode, sizeof(kStartCode));
      au.AppendData(nalu, 1);
      const size_t before = au.size();
      if (H264::ParseNaluType(nalu[0]) == H264::kSps) {
        EXPECT_EQ(SpsVuiRewriter::ParseAndRewriteSps(nalu + 1, i.payload_size - 1, nullptr, &au),
                  expected);
      }
      // An unchanged size means that the unit is not an SPS or that the rewriter appended nothing,
      // so the original payload is copied. Without this the unit would consist of its header byte
      // alone.
      if (au.size() == before) au.AppendData(nalu + 1, i.payload_size - 1);
    }
    units.push_back(h264_test::ToBytes(au));
  }
  return units;
}

TEST(ZamoSpsVuiRewriterTest, X264StreamsDecodeAfterTheRewrite) {
  h264_test::EncodeOptions plain;
  plain.frames = 3;
  std::vector<h264_test::EncodedPicture> progressive = h264_test::EncodeX264(plain);
  ASSERT_EQ(progressive.size(), 3u);
  h264_test::DecodeResult d =
      h264_test::DecodeH264(RewriteStream(progressive, SpsVuiRewriter::kPocNoReorder));
  // Each SPS here is expected to need no change, so the units are only reassembled and all three
  // frames must come out.
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.frames, 3);

  // B-frames give pic_order_cnt_type 0 and a VUI that allows reordering. The decoder then
  // outputs pictures without waiting and drops those that come out of order, so only the
  // syntax and the size are checked.
  h264_test::EncodeOptions reordered;
  reordered.frames = 6;
  reordered.width = 640;
  reordered.height = 360;
  reordered.b_frames = 2;
  reordered.preset = "medium";
  std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeX264(reordered);
  ASSERT_EQ(pics.size(), 6u);
  d = h264_test::DecodeH264(RewriteStream(pics, SpsVuiRewriter::kSpsRewritten));
  EXPECT_FALSE(d.error);
  EXPECT_GT(d.frames, 0);
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 360);
}

}  // namespace
}  // namespace rtcore_qos
