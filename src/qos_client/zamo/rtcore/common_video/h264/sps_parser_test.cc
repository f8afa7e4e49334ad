/*
 * Tests the SPS parsers on built streams and on the output of two real encoders. The H.264 cases
 * cover the refusal of scaling lists, the stop at the VUI flag and cropped sizes. For HEVC,
 * BuildHevcSps writes the fields in the order the parser reads them, turning on optional parts so
 * that a wrongly skipped field shifts the ones checked after it. The last tests cover prediction
 * between reference sets, truncated input and the limits of the record.
 */
#include "qos_client/zamo/rtcore/common_video/h264/sps_parser.h"

#include <vector>

#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"

namespace rtcore_qos {
namespace {

using Bytes = std::vector<uint8_t>;

// The first NAL unit of `type` in an Annex B buffer, header included.
Bytes FindUnit(const Bytes& au, uint8_t type, bool hevc) {
  // Gives an empty vector when no unit matches, which the callers catch with a size check before
  // skipping the header.
  for (const H264::NaluIndex& i : H264::FindNaluIndices(au.data(), au.size())) {
    const uint8_t header = au[i.payload_start_offset];
    if ((hevc ? H265::ParseNaluType(header) : H264::ParseNaluType(header)) == type) {
      return Bytes(au.begin() + i.payload_start_offset,
                   au.begin() + i.payload_start_offset + i.payload_size);
    }
  }
  return {};
}

TEST(ZamoSpsParserTest, ScalingListsAreRefusedWithTheStackPrefix) {
  h264_test::SpsFields high;
  high.profile_idc = 100;
  high.scaling_matrix = true;
  const Bytes no_lists = h264_test::BuildSps(high);
  EXPECT_TRUE(SpsParser::ParseSps(no_lists.data(), no_lists.size()));

  // The two streams differ in this field alone, so the refusal comes from the lists and not from
  // the matrix flag.
  high.scaling_list_flags = 0x10;
  const Bytes with_lists = h264_test::BuildSps(high);
  h264_test::LogCapture log;
  EXPECT_FALSE(SpsParser::ParseSps(with_lists.data(), with_lists.size()));
  EXPECT_TRUE(log.Contains("<ZAMO> SPS contains scaling lists, which are unsupported."))
      << log.Text();
}

TEST(ZamoSpsParserTest, StopsAtTheVuiFlag) {
  // A VUI cut short still gives the size: the parse ends before it.
  h264_test::SpsFields s;
  s.vui = true;
  s.vui_timing = true;
  const Bytes full = h264_test::BuildSps(s);
  // Eight bytes are enough to reach the VUI flag in this stream, as the expected 1 shows, while
  // the rest of the VUI is cut off.
  const Bytes cut(full.begin(), full.begin() + 8);
  const std::optional<SpsRecord> sps = SpsParser::ParseSps(cut.data(), cut.size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->width, 320u);
  EXPECT_EQ(sps->height, 240u);
  EXPECT_EQ(sps->vui_params_present, 1u);
}

TEST(ZamoSpsParserTest, EncodedSizesOfLibx264AndLibx265) {
  struct Case {
    int width, height;
  };
  // H.264 codes whole 16x16 macroblocks, so 1080 lines are coded as 1088 and cropped by 8. 642x362
  // needs cropping in both directions, which a parser that ignored the window would get wrong.
  for (const Case c : {Case{1280, 720}, Case{1920, 1080}, Case{642, 362}}) {
    SCOPED_TRACE(c.width);
    h264_test::EncodeOptions o;
    o.width = c.width;
    o.height = c.height;
    o.frames = 1;
    const std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeX264(o);
    ASSERT_FALSE(pics.empty());
    const Bytes sps = FindUnit(pics[0].data, H264::kSps, false);
    ASSERT_GT(sps.size(), 1u);
    // Skips the one-byte H.264 NAL header; the HEVC call below skips two bytes.
    const std::optional<SpsRecord> record = SpsParser::ParseSps(sps.data() + 1, sps.size() - 1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(record->height, static_cast<uint32_t>(c.height));

    const std::vector<h264_test::EncodedPicture> hevc = h264_test::EncodeX265(o);
    ASSERT_FALSE(hevc.empty());
    const Bytes hevc_sps = FindUnit(hevc[0].data, H265::kSps, true);
    ASSERT_GT(hevc_sps.size(), 2u);
    const std::optional<SpsRecord> hevc_record =
        SpsParser::ParseHevcSps(hevc_sps.data() + 2, hevc_sps.size() - 2);
    ASSERT_TRUE(hevc_record);
    EXPECT_EQ(hevc_record->width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(hevc_record->height, static_cast<uint32_t>(c.height));
  }
}

// An explicit short-term set.
struct ExplicitSet {
  std::vector<uint32_t> s0_minus1;  // delta_poc_s0_minus1 values
  std::vector<uint32_t> s1_minus1;
};

// A set predicted from the one before it: deltaRps and one use_delta_flag per picture of the
// reference set plus one for deltaRps (all used_by_curr_pic_flag 1 where used).
struct PredictedSet {
  int32_t delta_rps;
  std::vector<bool> use;
};

// HEVC SPS payload after the two-byte header: 4:2:0, `sub_layers` sub-layers above the
// first, with profile and level present for them.
Bytes BuildHevcSps(uint32_t width, uint32_t height, uint32_t sub_layers,
                   const std::vector<ExplicitSet>& explicit_sets,
                   const std::vector<PredictedSet>& predicted_sets,
                   uint32_t num_sets_override = 0) {
  // Needs at least one explicit set when predicted sets are given, because set 0 is written
  // without a prediction flag.
  h264_test::BitSink b;
  b.Bits(0, 4);  // sps_video_parameter_set_id
  b.Bits(sub_layers, 3);
  b.Bits(1, 1);
  for (int i = 0; i < 12; ++i) b.Bits(0x5A, 8);  // general profile, tier, level
  // Both presence bits are set for each sub-layer, which is why 11 + 1 = 12 bytes per sub-layer
  // follow the padding.
  for (uint32_t i = 0; i < sub_layers; ++i) b.Bits(3, 2);
  if (sub_layers > 0) b.Bits(0, 2 * (8 - sub_layers));
  for (uint32_t i = 0; i < sub_layers * 12; ++i) b.Bits(0xA5, 8);
  b.Ue(3);  // sps_seq_parameter_set_id
  b.Ue(1);  // chroma_format_idc
  // The coded size is enlarged by what the window below removes, 2 * (1 + 3) columns and 2 * (0 +
  // 2) rows, so the parser should return the arguments.
  b.Ue(width + 8);
  b.Ue(height + 4);
  b.Bits(1, 1);  // conformance window
  b.Ue(1);
  b.Ue(3);
  b.Ue(0);
  b.Ue(2);
  b.Ue(0);
  b.Ue(0);
  b.Ue(4);       // log2_max_pic_order_cnt_lsb_minus4
  b.Bits(1, 1);  // sub-layer ordering info for every sub-layer
  // Three values per sub-layer, the first included, to match the flag just written.
  for (uint32_t i = 0; i < 3 * (sub_layers + 1); ++i) b.Ue(i);
  for (int i = 0; i < 6; ++i) b.Ue(1);
  b.Bits(1, 1);  // scaling_list_enabled_flag
  b.Bits(1, 1);  // sps_scaling_list_data_present_flag
  for (int size_id = 0; size_id < 4; ++size_id) {
    for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      // The first matrix of each size is written in full and the others as predicted, so both
      // branches of the parser run.
      const bool explicit_list = matrix_id == 0;
      b.Bits(explicit_list ? 1 : 0, 1);
      if (!explicit_list) {
        b.Ue(1);
        continue;
      }
      if (size_id > 1) b.Se(-3);
      for (int i = 0; i < (size_id == 0 ? 16 : 64); ++i) b.Se(i % 3 - 1);
    }
  }
  b.Bits(0, 2);  // amp, sample adaptive offset
  b.Bits(1, 1);  // pcm_enabled_flag
  b.Bits(0x77, 8);
  b.Ue(0);
  b.Ue(1);
  b.Bits(1, 1);
  // The override changes the written count and not the sets that follow, to test the count check
  // alone.
  b.Ue(num_sets_override ? num_sets_override
                         : static_cast<uint32_t>(explicit_sets.size() + predicted_sets.size()));
  for (size_t idx = 0; idx < explicit_sets.size(); ++idx) {
    if (idx > 0) b.Bits(0, 1);  // inter_ref_pic_set_prediction_flag
    const ExplicitSet& s = explicit_sets[idx];
    b.Ue(static_cast<uint32_t>(s.s0_minus1.size()));
    b.Ue(static_cast<uint32_t>(s.s1_minus1.size()));
    for (uint32_t v : s.s0_minus1) b.Ue(v), b.Bits(1, 1);
    for (uint32_t v : s.s1_minus1) b.Ue(v), b.Bits(1, 1);
  }
  for (const PredictedSet& s : predicted_sets) {
    // No reference index is written, since inside an SPS the parser takes the set just before.
    b.Bits(1, 1);
    b.Bits(s.delta_rps < 0 ? 1 : 0, 1);
    // The magnitude is coded less one, so a delta_rps of 0 can't be expressed and must not be
    // passed.
    b.Ue(static_cast<uint32_t>(s.delta_rps < 0 ? -s.delta_rps : s.delta_rps) - 1);
    for (bool use : s.use) {
      b.Bits(use ? 1 : 0, 1);  // used_by_curr_pic_flag
      // An unused picture takes two zero bits and a used one a single 1 bit, so the parser must
      // follow the first flag to stay aligned.
      if (!use) b.Bits(0, 1);  // use_delta_flag
    }
  }
  b.Bits(1, 1);  // long_term_ref_pics_present_flag
  // Two entries of 8 + 1 bits follow, the 8 coming from the 4 written above for the picture order
  // count, plus 4.
  b.Ue(2);
  b.Bits(0x123, 8), b.Bits(1, 1);
  b.Bits(0x45, 8), b.Bits(0, 1);
  b.Bits(3, 2);  // temporal MVP, strong intra smoothing
  b.Bits(1, 1);  // vui_parameters_present_flag
  return b.Escaped();
}

TEST(ZamoSpsParserTest, HevcShortTermSetsArePredictedFromEarlierOnes) {
  // Set 0: -1 -2 | +1. Set 1 from set 0 by -1: -1 -2 -3. Set 2 from set 1 by +2, without the
  // picture at -2 of set 1: -1 | +1 +2.
  const Bytes sps = BuildHevcSps(1280, 720, 1, {{{0, 0}, {0}}},
                                 {{-1, {true, true, true, true}}, {2, {true, false, true, true}}});
  const std::optional<SpsRecord> record = SpsParser::ParseHevcSps(sps.data(), sps.size());
  ASSERT_TRUE(record);
  // 8 + 4 luma samples of conformance window: (1 + 3) and (0 + 2) chroma samples.
  EXPECT_EQ(record->width, 1280u);
  EXPECT_EQ(record->height, 720u);
  EXPECT_EQ(record->id, 3u);
  EXPECT_EQ(record->log2_max_pic_order_cnt_lsb_minus4, 4u);
  EXPECT_EQ(record->vui_params_present, 1u);
  ASSERT_EQ(record->num_short_term_ref_pic_sets, 3u);
  auto list = [](const int32_t* values, uint32_t count) {
    return std::vector<int32_t>(values, values + count);
  };
  EXPECT_EQ(list(record->delta_poc_s0[0], record->num_negative_pics[0]),
            (std::vector<int32_t>{-1, -2}));
  EXPECT_EQ(list(record->delta_poc_s1[0], record->num_positive_pics[0]), (std::vector<int32_t>{1}));
  EXPECT_EQ(list(record->delta_poc_s0[1], record->num_negative_pics[1]),
            (std::vector<int32_t>{-1, -2, -3}));
  // The +1 of set 0 moved by -1 lands on the current picture itself, so it joins neither list.
  EXPECT_EQ(record->num_positive_pics[1], 0u);
  EXPECT_EQ(list(record->delta_poc_s0[2], record->num_negative_pics[2]),
            (std::vector<int32_t>{-1}));
  EXPECT_EQ(list(record->delta_poc_s1[2], record->num_positive_pics[2]),
            (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(record->num_delta_pocs[2], 3u);

  // Every cut of it fails cleanly.
  for (size_t size = 0; size < sps.size() - 1; ++size) {
    EXPECT_FALSE(SpsParser::ParseHevcSps(sps.data(), size)) << size;
  }
}

TEST(ZamoSpsParserTest, HevcSetsBeyondTheRecordAreRefused) {
  // Steps of one place the pictures at distances 1 to 16 on both sides, the most a set can hold.
  const ExplicitSet sixteen{std::vector<uint32_t>(16, 0), std::vector<uint32_t>(16, 0)};
  Bytes sps = BuildHevcSps(640, 480, 0, {sixteen}, {});
  EXPECT_TRUE(SpsParser::ParseHevcSps(sps.data(), sps.size()));

  const ExplicitSet seventeen{std::vector<uint32_t>(17, 0), {}};
  sps = BuildHevcSps(640, 480, 0, {seventeen}, {});
  EXPECT_FALSE(SpsParser::ParseHevcSps(sps.data(), sps.size()));

  // Two sets of 16 before and after predict one of 33 pictures, 17 of them before.
  std::vector<bool> all(33, true);
  // The 33 flags cover 32 pictures and deltaRps. Moved by -1, the negatives become -2 to -17 and
  // deltaRps adds -1, which makes 17 entries, so the last Add fails.
  sps = BuildHevcSps(640, 480, 0, {sixteen}, {{-1, all}});
  EXPECT_FALSE(SpsParser::ParseHevcSps(sps.data(), sps.size()));

  // 65 sets in the SPS.
  sps = BuildHevcSps(640, 480, 0, {{{0}, {}}}, {}, 65);
  // Just one set is actually written; the count is refused before any set is read.
  EXPECT_FALSE(SpsParser::ParseHevcSps(sps.data(), sps.size()));

  // A conformance window wider than the picture.
  sps = BuildHevcSps(0, 480, 0, {{{0}, {}}}, {});
  // The coded width is 0 + 8 and the window removes 8, so this is the case where the two are
  // equal.
  EXPECT_FALSE(SpsParser::ParseHevcSps(sps.data(), sps.size()));
}

}  // namespace
}  // namespace rtcore_qos
