/*
 * Checks the slice header reads on hand-built NAL units, and the parser of PPS and slice ids on
 * the same material. A slice description is turned into bytes by the builder, optionally with the
 * picture size after the PPS id, and the tests then change one field or cut the bytes short. Log
 * captures confirm which read failed, so the expected texts repeat the parser's expressions and
 * must change with its variable names.
 */
#include "qos_client/zamo/rtcore/common_video/h264/h264_bitstream_parser.h"

#include <vector>

#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_video/h264/pps_parser.h"

namespace rtcore_qos {
namespace {

using Bytes = std::vector<uint8_t>;

struct RccSlice {
  uint32_t first_mb = 0;
  uint32_t slice_type = 5;  // P
  uint32_t pps_id = 2;
  bool size = true;  // the RCC extension
  uint32_t width_mbs_minus1 = 39;
  uint32_t height_mbs_minus1 = 21;
  std::vector<uint32_t> crop;  // left, right, top, bottom when cropped
};

// A slice NAL unit (type 1) whose header is followed by the RCC picture size.
Bytes BuildRccSlice(const RccSlice& s) {
  h264_test::BitSink b;
  b.Bits(0x41, 8);
  b.Ue(s.first_mb);
  b.Ue(s.slice_type);
  b.Ue(s.pps_id);
  if (s.size) {
    b.Ue(s.width_mbs_minus1);
    b.Ue(s.height_mbs_minus1);
    // The flag announces four offsets, so crop must hold either none or exactly four values, or
    // the fields after it shift.
    b.Bits(s.crop.empty() ? 0 : 1, 1);
    for (uint32_t c : s.crop) b.Ue(c);
  }
  b.Bits(0x5, 3);  // rest of the header
  return b.Escaped();
}

struct Size {
  int result;
  uint32_t width, height;
};

Size ParseSize(const H264BitstreamParser& parser, const Bytes& nalu) {
  // The parser returns 0 or 1, so -1 cannot be mistaken for its answer, and the zero sizes show
  // whether it wrote the outputs.
  Size size{-1, 0, 0};
  size.result = parser.ParseWHInRCCSliceHeader(nalu.data(), nalu.size(), &size.width, &size.height);
  return size;
}

TEST(ZamoH264BitstreamParserTest, RccSliceHeaderCarriesThePictureSize) {
  H264BitstreamParser parser;
  EXPECT_FALSE(parser.non_stand_rcc());
  const Bytes p_slice = BuildRccSlice({});
  // Without the flag the size is not read.
  Size size = ParseSize(parser, p_slice);
  EXPECT_EQ(size.result, 0);
  EXPECT_EQ(size.width, 0u);
  EXPECT_EQ(size.height, 0u);

  parser.set_non_stand_rcc(true);
  size = ParseSize(parser, p_slice);
  EXPECT_EQ(size.result, 0);
  // 39 and 21 are stored minus one: (39 + 1) * 16 = 640 and (21 + 1) * 16 = 352.
  EXPECT_EQ(size.width, 640u);
  EXPECT_EQ(size.height, 352u);

  RccSlice cropped;
  cropped.height_mbs_minus1 = 67;
  // The width is 640 - 2 * (1 + 2) = 634, and the height is 68 * 16 - 2 * (0 + 4) = 1080.
  cropped.crop = {1, 2, 0, 4};
  size = ParseSize(parser, BuildRccSlice(cropped));
  EXPECT_EQ(size.result, 0);
  EXPECT_EQ(size.width, 634u);
  EXPECT_EQ(size.height, 1080u);

  // An I slice has no size fields.
  RccSlice i_slice;
  i_slice.slice_type = 7;
  i_slice.size = false;
  size = ParseSize(parser, BuildRccSlice(i_slice));
  EXPECT_EQ(size.result, 0);
  EXPECT_EQ(size.width, 0u);
}

TEST(ZamoH264BitstreamParserTest, RccFailuresNameTheRead) {
  H264BitstreamParser parser;
  parser.set_non_stand_rcc(true);
  const Bytes full = BuildRccSlice({});
  struct Case {
    size_t size;
    const char* log;
  };
  // 0x41, then 1 00110 01|1 0000010 1000...: first_mb_in_slice 0, slice_type 5, pps id 2,
  // width 39.
  const Case cases[] = {
      {0, nullptr},
      {1, "ParseWHInRCCSliceHeader: FAILED: slice_reader.ReadExponentialGolomb(&golomb_tmp)"},
      {2, "ParseWHInRCCSliceHeader: FAILED: slice_reader.ReadExponentialGolomb(&golomb_tmp)"},
      {3,
       "ParseWHInRCCSliceHeader: FAILED: "
       "slice_reader.ReadExponentialGolomb(&pic_width_in_mbs_minus1)"},
  };
  // Two bytes end inside the PPS id and three inside the width. The one-byte and two-byte cases
  // log the same text because both failing reads go into golomb_tmp. The empty unit is refused
  // before any read, so it has no text to expect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    h264_test::LogCapture log;
    EXPECT_EQ(ParseSize(parser, Bytes(full.begin(), full.begin() + c.size)).result, 1);
    if (c.log) {
      EXPECT_TRUE(log.Contains(std::string("<ZAMO> ") + c.log)) << log.Text();
    }
  }
  RccSlice too_cropped;
  // 2 * (200 + 120) = 640 equals the full width, the smallest crop that is refused.
  too_cropped.crop = {200, 120, 0, 0};
  EXPECT_EQ(ParseSize(parser, BuildRccSlice(too_cropped)).result, 1);
}

TEST(ZamoH264BitstreamParserTest, FirstSliceOfAPicture) {
  H264BitstreamParser parser;
  RccSlice slice;
  slice.size = false;
  EXPECT_TRUE(parser.IsFirstMBOfSlice(BuildRccSlice(slice).data(), BuildRccSlice(slice).size()));
  slice.first_mb = 5;
  EXPECT_FALSE(parser.IsFirstMBOfSlice(BuildRccSlice(slice).data(), BuildRccSlice(slice).size()));
  {
    h264_test::LogCapture log;
    const uint8_t header = 0x41;
    EXPECT_TRUE(parser.IsFirstMBOfSlice(&header, 1));
    EXPECT_TRUE(log.Contains(
        "<ZAMO> IsFirstMBOfSlice: FAILED: slice_reader.ReadExponentialGolomb(&golomb_tmp)"))
        << log.Text();
  }

  const Bytes first = {0x02, 0x01, 0x80};  // TRAIL_R, first_slice_segment_in_pic_flag 1
  // After the two header bytes, 0x40 has its top bit clear, so the flag reads 0.
  const Bytes later = {0x02, 0x01, 0x40};
  EXPECT_TRUE(parser.IsFirstSliceOfH265Pic(first.data(), first.size()));
  EXPECT_FALSE(parser.IsFirstSliceOfH265Pic(later.data(), later.size()));
  h264_test::LogCapture log;
  // A length of 2 passes the size check but leaves no bit for the flag, which leads to the logged
  // failure; a shorter unit would return without a log line.
  EXPECT_TRUE(parser.IsFirstSliceOfH265Pic(first.data(), 2));
  EXPECT_TRUE(
      log.Contains("<ZAMO> IsFirstSliceOfH265Pic: FAILED: "
                   "slice_reader.ReadBits(&first_slice_segment_in_pic_flag, 1)"))
      << log.Text();
}

TEST(ZamoPpsParserTest, IdsOfPpsAndSlices) {
  h264_test::BitSink pps;
  pps.Ue(4);  // pps id
  pps.Ue(2);  // sps id
  const Bytes pps_bytes = pps.Escaped();
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  EXPECT_TRUE(PpsParser::ParsePpsAndSpsIds(pps_bytes.data(), pps_bytes.size(), &pps_id, &sps_id));
  EXPECT_EQ(pps_id, 4u);
  EXPECT_EQ(sps_id, 2u);
  // The seven zero bits after the first code hold no complete second one, so the SPS id cannot be
  // read.
  const uint8_t only_pps_id = 0x80;  // ue 0, then nothing
  EXPECT_FALSE(PpsParser::ParsePpsAndSpsIds(&only_pps_id, 1, &pps_id, &sps_id));

  RccSlice slice;
  slice.pps_id = 9;
  const Bytes nalu = BuildRccSlice(slice);
  // The id parser is given the slice without its header byte. Id 9 takes seven bits, and the
  // single byte passed in the next check holds only two of them.
  EXPECT_EQ(PpsParser::ParseSlicePpsId(nalu.data() + 1, nalu.size() - 1), 9u);
  EXPECT_FALSE(PpsParser::ParseSlicePpsId(nalu.data() + 1, 1));
}

}  // namespace
}  // namespace rtcore_qos
