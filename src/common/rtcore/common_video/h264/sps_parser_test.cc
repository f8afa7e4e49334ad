/*
 * Checks the SPS and PPS parsers against two sources of input: real x264 output, where the
 * expected values come from the encoder options, and hand-built parameter sets, which reach cases
 * such as odd profiles, field coding and excessive crops. Both kinds enter the parsers as payloads
 * without the NAL header byte and still escaped. The built sets are also cut short to show that
 * missing data is refused.
 */
#include "common/rtcore/common_video/h264/sps_parser.h"

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/common_video/h264/pps_parser.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "gtest/gtest.h"

namespace rtcore {
namespace {

using Bytes = std::vector<uint8_t>;

// The payload (after the header byte) of the first NAL unit of `type` in an access unit.
Bytes FirstNalu(const Bytes& au, uint8_t type) {
  for (const H264::NaluIndex& i : H264::FindNaluIndices(au.data(), au.size())) {
    if (H264::ParseNaluType(au[i.payload_start_offset]) == type) {
      // The start offset points at the header byte, so the copy begins one later and is one byte
      // shorter than payload_size: offset 4 and size 10 give the 9 bytes 5 to 13.
      return Bytes(au.begin() + i.payload_start_offset + 1,
                   au.begin() + i.payload_start_offset + i.payload_size);
    }
  }
  // Callers see an empty vector when no unit has the type.
  return {};
}

TEST(SpsParserTest, ParsesX264StreamsOfSeveralSizesAndColours) {
  struct Case {
    int width, height;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace matrix;
    AVColorRange range;
    // Kept apart from range because the libavutil enum does not use the bit's values. The other
    // three enums share their numbering with the H.264 codes and are compared by a plain cast.
    uint32_t full_range;
  };
  const Case cases[] = {
      {1280, 720, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 0},
      // Coded as 1088 lines with a bottom crop.
      {1920, 1080, AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG,
       1},
      // Not a multiple of 16: cropped right and bottom.
      {642, 362, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED,
       AVCOL_RANGE_JPEG, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    h264_test::EncodeOptions o;
    o.width = c.width;
    o.height = c.height;
    o.frames = 1;
    o.primaries = c.primaries;
    o.transfer = c.transfer;
    o.matrix = c.matrix;
    o.range = c.range;
    std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeX264(o);
    // Stops the test here, since pics[0] below needs at least one picture.
    ASSERT_FALSE(pics.empty()) << "libx264 through libavcodec is needed";
    Bytes sps_bytes = FirstNalu(pics[0].data, H264::kSps);
    ASSERT_FALSE(sps_bytes.empty());
    std::optional<SpsFields> sps = SpsParser::ParseSps(sps_bytes.data(), sps_bytes.size());
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(sps->height, static_cast<uint32_t>(c.height));
    EXPECT_EQ(sps->vui_params_present, 1u);
    EXPECT_EQ(sps->video_full_range_flag, c.full_range);
    EXPECT_EQ(sps->colour_primaries, static_cast<uint32_t>(c.primaries));
    EXPECT_EQ(sps->transfer_characteristics, static_cast<uint32_t>(c.transfer));
    EXPECT_EQ(sps->matrix_coefficients, static_cast<uint32_t>(c.matrix));
    // Progressive 4:2:0 input is expected to give frame-only coding and chroma format 1.
    EXPECT_EQ(sps->frame_mbs_only_flag, 1u);
    EXPECT_EQ(sps->chroma_array_type, 1u);

    Bytes pps_bytes = FirstNalu(pics[0].data, H264::kPps);
    std::optional<PpsFields> pps = PpsParser::ParsePps(pps_bytes.data(), pps_bytes.size());
    ASSERT_TRUE(pps);
    // The PPS names the SPS it builds on, so the ids parsed separately from one access unit must
    // agree.
    EXPECT_EQ(pps->sps_id, sps->id);
  }
}

// Each case alters a few fields of a plain SPS and states whether it parses and to what size. The
// variants are copies of one another, so a change to an earlier one carries over: one_list
// inherits from zero_lists, which inherits from crop1080.
TEST(SpsParserTest, BuiltSpsCases) {
  struct Case {
    const char* name;
    h264_test::SpsFields fields;
    bool ok;
    uint32_t width, height;
  };
  h264_test::SpsFields base;  // 320x240, baseline, no VUI
  h264_test::SpsFields p135 = base;
  p135.profile_idc = 135;  // not a high profile: no chroma format fields
  // 80 * 16 by 45 * 16 is already 1280x720, so a crop that is present but zero must change
  // nothing.
  h264_test::SpsFields crop720 = base;
  crop720.width_mbs = 80;
  crop720.height_map_units = 45;
  crop720.crop = true;
  // 68 * 16 gives 1088 lines, and 4 crop units of two lines bring that to 1080. Profile 100 also
  // sends the parser through the chroma format fields.
  h264_test::SpsFields crop1080 = base;
  crop1080.profile_idc = 100;
  crop1080.width_mbs = 120;
  crop1080.height_map_units = 68;
  crop1080.crop = true;
  crop1080.crop_bottom = 4;
  h264_test::SpsFields zero_lists = crop1080;
  zero_lists.scaling_matrix = true;
  // One set flag is enough for refusal, while the same SPS with all flags zero must parse.
  h264_test::SpsFields one_list = zero_lists;
  one_list.scaling_list_flags = 0x10;
  // Without chroma a horizontal crop unit is one column, so 320 - 3 = 317. Field coding doubles
  // the 240 lines to 480, and one vertical unit takes off 2, leaving 478.
  h264_test::SpsFields mono = base;
  mono.profile_idc = 100;
  mono.chroma_format_idc = 0;
  mono.frame_mbs_only = 0;
  mono.crop = true;
  mono.crop_top = 1;  // one unit is two lines with field coding
  mono.crop_right = 3;
  h264_test::SpsFields over_crop = base;
  over_crop.crop = true;
  over_crop.crop_right = 160;  // 320 luma columns: nothing left
  const Case cases[] = {
      {"baseline", base, true, 320, 240},
      {"profile 135", p135, true, 320, 240},
      {"720p zero crop", crop720, true, 1280, 720},
      {"1080p bottom crop", crop1080, true, 1920, 1080},
      {"zero scaling list flags", zero_lists, true, 1920, 1080},
      {"scaling list", one_list, false, 0, 0},
      {"monochrome field coding", mono, true, 317, 478},
      {"crop covers picture", over_crop, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sps_bytes = h264_test::BuildSps(c.fields);
    std::optional<SpsFields> sps = SpsParser::ParseSps(sps_bytes.data(), sps_bytes.size());
    // An assert, so that a wrong outcome ends the test before the size checks; the expected
    // failures then skip them through the continue.
    ASSERT_EQ(sps.has_value(), c.ok);
    if (!sps) continue;
    EXPECT_EQ(sps->width, c.width);
    EXPECT_EQ(sps->height, c.height);
    // Without VUI: full range 1 and unspecified colours.
    EXPECT_EQ(sps->vui_params_present, 0u);
    EXPECT_EQ(sps->video_full_range_flag, 1u);
    EXPECT_EQ(sps->colour_primaries, 2u);
    EXPECT_EQ(sps->transfer_characteristics, 2u);
    EXPECT_EQ(sps->matrix_coefficients, 2u);
  }
  // A truncated SPS fails at every length.
  Bytes full = h264_test::BuildSps(crop1080);
  // The longest prefix tried lacks two bytes. One that lacks only the last byte is left out, as it
  // could still parse if that byte holds nothing but trailing bits.
  for (size_t n = 0; n + 1 < full.size(); ++n) {
    EXPECT_FALSE(SpsParser::ParseSps(full.data(), n)) << n;
  }
}

// Covers both ends of the accepted QP range, the first value above it, and a PPS whose slice group
// map must be walked before the QP can be read.
TEST(PpsParserTest, QpRangeSliceGroupsAndTruncation) {
  struct Case {
    h264_test::PpsFields fields;
    bool ok;
  };
  h264_test::PpsFields qp_low;
  qp_low.pic_init_qp_minus26 = -26;
  h264_test::PpsFields qp_high;
  qp_high.pic_init_qp_minus26 = 26;
  h264_test::PpsFields qp_max;
  qp_max.pic_init_qp_minus26 = 25;
  // Two groups with map type 6 use 1-bit group ids. A miscount while skipping them would misplace
  // the reads that follow, which the comparison with -3 is there to reveal.
  h264_test::PpsFields groups;
  groups.num_slice_groups_minus1 = 1;
  groups.slice_group_map_type = 6;
  groups.cabac = true;
  groups.pic_init_qp_minus26 = -3;
  const Case cases[] = {{qp_low, true}, {qp_high, false}, {qp_max, true}, {groups, true}};
  for (const Case& c : cases) {
    Bytes b = h264_test::BuildPps(c.fields);
    std::optional<PpsFields> pps = PpsParser::ParsePps(b.data(), b.size());
    ASSERT_EQ(pps.has_value(), c.ok) << c.fields.pic_init_qp_minus26;
    if (pps) {
      EXPECT_EQ(pps->pic_init_qp_minus26, c.fields.pic_init_qp_minus26);
      EXPECT_EQ(pps->entropy_coding_mode_flag, c.fields.cabac);
    }
  }
  Bytes b = h264_test::BuildPps(groups);
  for (size_t n = 0; n + 1 < b.size(); ++n) EXPECT_FALSE(PpsParser::ParsePps(b.data(), n)) << n;
}

}  // namespace
}  // namespace rtcore
