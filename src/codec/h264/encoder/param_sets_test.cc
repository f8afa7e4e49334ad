/*
 * Checks the parameter sets by writing them into real NAL units and reading them back with
 * independent parsers, and finally by opening the libavcodec H.264 decoder with them. The helpers
 * wrap a Write function's RBSP in an Annex B unit; the tests then skip the first five bytes, four
 * of start code and one of NAL header, before parsing. Level choice is checked on the records
 * directly.
 */
#include "codec/h264/encoder/param_sets.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/nal_unit.h"
#include "common/rtcore/common_video/h264/pps_parser.h"
#include "common/rtcore/common_video/h264/sps_parser.h"
#include "common/rtcore/rtc_base/bit_buffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace PikeEnc {
namespace {

SSpatialLayerSetting Layer(int32_t w, int32_t h, float fps) {
  SSpatialLayerSetting l;
  l.iVideoWidth = w;
  l.iVideoHeight = h;
  l.fFrameRate = fps;
  return l;
}

// An Annex B NAL unit of the RBSP that write() puts into a bit writer.
template <typename Write>
std::vector<uint8_t> Nal(int32_t type, Write write) {
  // The sizes are ample for these small sets; the output buffer is larger because the NAL unit
  // adds a start code, a header and possibly emulation prevention bytes.
  std::vector<uint8_t> rbsp(256);
  SBitWriter bs;
  BsInit(&bs, rbsp.data(), static_cast<int32_t>(rbsp.size()));
  EXPECT_EQ(0, write(&bs));
  // Flush comes before the byte position is read, so that the size covers the final bits.
  EXPECT_EQ(0, BsFlush(&bs));
  SNalUnit nal;
  nal.pRbsp = rbsp.data();
  nal.iRbspSize = BsGetBytePos(&bs);
  nal.uiUnitType = type;
  // With type 7 this gives the header byte (3 << 5) | 7 = 0x67 that the first test expects.
  nal.uiRefIdc = 3;
  SNalUnitHeaderExt ext;
  std::vector<uint8_t> out(512);
  int32_t length = 0;
  EXPECT_EQ(0, EncodeNalUnit(&nal, &ext, static_cast<int32_t>(out.size()), out.data(), &length));
  // Cut to the bytes actually produced, so that parsers do not see the zero fill as payload.
  out.resize(length);
  return out;
}

std::vector<uint8_t> SpsNal(const SSpsRecord& sps, int32_t offset = 0) {
  return Nal(NAL_UNIT_SPS, [&](SBitWriter* bs) { return WriteSpsRbspTrailed(&sps, bs, offset); });
}

// The SPS offset is fixed at 0 here, so the sps_id read back is the stored one.
std::vector<uint8_t> PpsNal(const SPpsRecord& pps, int32_t pps_offset = 0) {
  return Nal(NAL_UNIT_PPS, [&](SBitWriter* bs) { return WritePpsRbsp(&pps, bs, pps_offset, 0); });
}

// 720p at 30 fps has 3600 macroblocks and 108000 per second, both exactly at the limits of level
// 3.1, so this also checks that a limit itself is still accepted.
TEST(ParamSetsTest, BaselineSpsAtLevel31ReadsBack) {
  SSpatialLayerSetting layer = Layer(1280, 720, 30);
  SSpsRecord sps;
  ASSERT_EQ(0, InitSpsRecord(&sps, &layer, nullptr, 0, 1, 0, true, false, 1, false));
  EXPECT_EQ(31, layer.uiLevelIdc);
  const std::vector<uint8_t> nal = SpsNal(sps);
  // profile_idc, constraint flags, level_idc follow the header byte.
  EXPECT_EQ(0x67, nal[4]);
  EXPECT_EQ(66, nal[5]);
  // The top two bits are constraint flags 0 and 1, set for baseline; flags 2 and 3 and the four
  // reserved bits are 0.
  EXPECT_EQ(0xC0, nal[6]);
  EXPECT_EQ(31, nal[7]);
  auto fields = rtcore::SpsParser::ParseSps(nal.data() + 5, nal.size() - 5);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(1280u, fields->width);
  EXPECT_EQ(720u, fields->height);
  // The log2 ranges of 15 and 16 are coded less 4, hence 11 and 12.
  EXPECT_EQ(11u, fields->log2_max_frame_num_minus4);
  EXPECT_EQ(12u, fields->log2_max_pic_order_cnt_lsb_minus4);
  EXPECT_EQ(1u, fields->max_num_ref_frames);
  EXPECT_EQ(1u, fields->vui_params_present);
}

TEST(ParamSetsTest, CropsTheCodedSize) {
  SSpatialLayerSetting layer = Layer(1920, 1080, 30);
  SSpsRecord sps;
  InitSpsRecord(&sps, &layer, nullptr, 0, 1, 0, true, false, 1, false);
  // 1080 lines round up to 68 rows or 1088 lines; the 8 surplus lines make a bottom crop of 4,
  // counted in pairs.
  EXPECT_EQ(68, sps.iHeightInMbs);
  EXPECT_EQ(4, sps.iFrameCropBottom);
  EXPECT_TRUE(sps.bCroppingOn);
  std::vector<uint8_t> nal = SpsNal(sps);
  auto fields = rtcore::SpsParser::ParseSps(nal.data() + 5, nal.size() - 5);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(1920u, fields->width);
  EXPECT_EQ(1080u, fields->height);

  // A layer rounded up by the encoder object: 640x368 coded, 640x360 actual.
  SSpatialLayerSetting rounded = Layer(640, 368, 30);
  // 368 is already 23 whole rows, so without the actual height there would be nothing to crop. The
  // 8 extra lines again give an offset of 4.
  SLayerParamInternal internal;
  internal.iActualWidth = 640;
  internal.iActualHeight = 360;
  InitSpsRecord(&sps, &rounded, &internal, 0, 1, 0, true, false, 1, false);
  EXPECT_EQ(4, sps.iFrameCropBottom);
  nal = SpsNal(sps);
  fields = rtcore::SpsParser::ParseSps(nal.data() + 5, nal.size() - 5);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(360u, fields->height);
  // Cropping off: the coded size stands.
  InitSpsRecord(&sps, &rounded, &internal, 0, 1, 0, false, false, 1, false);
  EXPECT_FALSE(sps.bCroppingOn);
}

TEST(ParamSetsTest, ChoosesLevelsFromTheLimits) {
  // The rate cases lie on either side of a limit: 100000 bit/s exceeds level 1's 64 x 1200 = 76800
  // but fits 1b's 153600, and level 3.1 ends at 16800000. The four references at 1920x1088 need
  // 32640 macroblocks of the 32768 that level 4.0 allows.
  struct Case {
    int32_t w, h;
    float fps;
    int32_t refs;
    int32_t bitrate;
    uint8_t profile;
    uint8_t level;
    bool set3;
  } cases[] = {
      {176, 144, 15, 1, 0, 66, 10, false},
      {176, 144, 15, 1, 100000, 66, 11, true},   // needs 1b: 128 x 1200 bit/s
      {176, 144, 15, 1, 100000, 100, 9, false},  // 1b keeps 9 outside 66, 77, 88
      {1280, 720, 30, 1, 15000000, 66, 31, false},
      {1280, 720, 30, 1, 16900000, 66, 32, false},
      {1920, 1088, 30, 4, 0, 66, 40, false},
      {8192, 4320, 60, 1, 0, 66, 51, false},  // beyond every level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.bitrate);
    // A fresh layer for each case, because InitSpsRecord writes the level back and a leftover one
    // would act as a minimum for the next case.
    SSpatialLayerSetting layer = Layer(c.w, c.h, c.fps);
    layer.iSpatialBitrate = c.bitrate;
    layer.uiProfileIdc = c.profile;
    SSpsRecord sps;
    // Rate control is on only in cases with a bitrate, so the others are decided by size, rate and
    // references.
    InitSpsRecord(&sps, &layer, nullptr, 0, c.refs, 0, true, c.bitrate > 0, 1, false);
    EXPECT_EQ(c.level, sps.uiLevelIdc);
    EXPECT_EQ(c.set3, sps.bConstraintFlag3);
  }
  // A requested level above the need is kept.
  SSpatialLayerSetting layer = Layer(176, 144, 15);
  // QCIF at 15 fps needs only level 1, so 40 can come only from the request.
  layer.uiLevelIdc = 40;
  SSpsRecord sps;
  InitSpsRecord(&sps, &layer, nullptr, 0, 1, 0, true, false, 1, false);
  EXPECT_EQ(40, sps.uiLevelIdc);
}

TEST(ParamSetsTest, PpsReadsBackAndCarriesIdOffsets) {
  SSpatialLayerSetting layer = Layer(640, 480, 30);
  SSpsRecord sps;
  InitSpsRecord(&sps, &layer, nullptr, 0, 1, 3, true, false, 1, false);
  SPpsRecord pps;
  ASSERT_EQ(0, InitPpsRecord(&pps, &sps, nullptr, 5, true, false, true, false, -2));
  // The failing call returns before it touches the record, so the one filled just above is still
  // intact for the write below.
  EXPECT_EQ(1, InitPpsRecord(&pps, nullptr, nullptr, 5, true, false, false, false, 0));
  const std::vector<uint8_t> nal = PpsNal(pps, 7);
  auto fields = rtcore::PpsParser::ParsePps(nal.data() + 5, nal.size() - 5);
  ASSERT_TRUE(fields.has_value());
  // The stored id 5 plus the offset 7; the SPS id 3 stays unshifted.
  EXPECT_EQ(12u, fields->id);
  EXPECT_EQ(3u, fields->sps_id);
  EXPECT_TRUE(fields->entropy_coding_mode_flag);
  EXPECT_EQ(0, fields->pic_init_qp_minus26);
}

// The resolution-change extension sits after bottom_field_pic_order_in_frame_present_flag.
TEST(ParamSetsTest, ResolutionChangeExtension) {
  // 40 x 23 macroblocks, or 640x368; both are written less one, hence the 39 and 22 below. The
  // fields are read by hand because a standard parser does not know the extension.
  SPpsRecord pps;
  pps.bResolutionChange = true;
  pps.iWidthInMbs = 40;
  pps.iHeightInMbs = 23;
  std::vector<uint8_t> nal = PpsNal(pps);
  rtc::BitBuffer r(nal.data() + 5, nal.size() - 5);
  uint32_t v = 0;
  ASSERT_TRUE(r.ReadExponentialGolomb(&v));  // pps id
  ASSERT_TRUE(r.ReadExponentialGolomb(&v));  // sps id
  // Skips entropy_coding_mode_flag and the bottom field flag, after which the extension begins.
  ASSERT_TRUE(r.ReadBits(&v, 2));
  ASSERT_TRUE(r.ReadExponentialGolomb(&v));
  EXPECT_EQ(39u, v);
  ASSERT_TRUE(r.ReadExponentialGolomb(&v));
  EXPECT_EQ(22u, v);
  // The crop flag is 0, so no offsets follow and the next code already belongs to the standard
  // syntax.
  ASSERT_TRUE(r.ReadBits(&v, 1));
  EXPECT_EQ(0u, v);
  ASSERT_TRUE(r.ReadExponentialGolomb(&v));  // num_slice_groups_minus1
  EXPECT_EQ(0u, v);
  // Without the flag the PPS is standard and parses.
  pps.bResolutionChange = false;
  nal = PpsNal(pps);
  EXPECT_TRUE(rtcore::PpsParser::ParsePps(nal.data() + 5, nal.size() - 5).has_value());
}

TEST(ParamSetsTest, DecoderOpensWithTheParameterSets) {
  // The high profile run also turns on CABAC and the 8x8 transform, so it covers the extra SPS
  // fields and the tail of the PPS that baseline leaves out.
  for (uint8_t profile : {PRO_BASELINE, PRO_HIGH}) {
    SSpatialLayerSetting layer = Layer(1280, 720, 30);
    layer.uiProfileIdc = profile;
    layer.bVideoSignalTypePresentFlag = true;
    layer.bColourDescriptionPresentFlag = true;
    layer.bAspectRatioInfoPresentFlag = true;
    // Selects the explicit sample aspect ratio, so the two 16-bit VUI fields are written as well.
    layer.uiAspectRatioIdc = 255;
    layer.uiSarWidth = 4;
    layer.uiSarHeight = 3;
    SSpsRecord sps;
    InitSpsRecord(&sps, &layer, nullptr, 0, 2, 0, true, false, 1, false);
    SPpsRecord pps;
    InitPpsRecord(&pps, &sps, nullptr, 0, true, false, profile == PRO_HIGH, profile == PRO_HIGH, 0);
    std::vector<uint8_t> extradata = SpsNal(sps);
    const std::vector<uint8_t> pps_nal = PpsNal(pps);
    // The SPS goes first because the PPS refers to it by id.
    extradata.insert(extradata.end(), pps_nal.begin(), pps_nal.end());

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(nullptr, codec);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Allocated with libavutil because avcodec_free_context releases it. The decoder may read past
    // the end, so the required padding is added and av_mallocz zeroes it.
    ctx->extradata =
        static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = static_cast<int>(extradata.size());
    ctx->err_recognition = AV_EF_EXPLODE;
    // With AV_EF_EXPLODE a parameter set the decoder cannot parse fails the open.
    EXPECT_EQ(0, avcodec_open2(ctx, codec, nullptr)) << int(profile);
    avcodec_free_context(&ctx);
  }
}

}  // namespace
}  // namespace PikeEnc
