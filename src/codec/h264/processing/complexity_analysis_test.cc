#include "codec/h264/processing/complexity_analysis.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/processing/processing_test_support.h"

namespace DudoZE {
namespace {

struct CameraFixture {
  explicit CameraFixture(int32_t mbs)
      : sad(4 * mbs, 1),
        sum(mbs),
        sq(mbs),
        groups(mbs, -1),
        foreground(mbs, 0),
        flags(mbs, 0),
        types(mbs, 0) {
    r.sad8x8 = sad.data();
    r.pSum16x16 = sum.data();
    r.pSumOfSquare16x16 = sq.data();
    r.iFrameSad = 12345;
    param.pGomComplexity = groups.data();
    param.pGomForegroundBlockNum = foreground.data();
    param.pBackgroundMbFlag = flags.data();
    param.uiRefMbType = types.data();
    param.pCalcResult = &r;
  }
  VpResult Run(int32_t width, int32_t height) {
    CComplexityAnalysis analysis(0);
    EXPECT_EQ(analysis.Set(0, &param), VP_RET_SUCCESS);
    TestPicture pic(width, height, 0);
    const VpResult ret = analysis.Process(0, pic.map(), pic.map());
    VpComplexityParam out;
    analysis.Get(0, &out);
    frame = out.iFrameComplexity;
    return ret;
  }
  std::vector<int32_t> sad, sum, sq, groups, foreground;
  std::vector<int8_t> flags;
  std::vector<uint32_t> types;
  VpVaaResult r;
  VpComplexityParam param;
  int64_t frame = 0;
};

TEST(ComplexityAnalysis, FrameSadModes) {
  CameraFixture f(4);
  ASSERT_EQ(f.Run(32, 32), VP_RET_SUCCESS);
  EXPECT_EQ(f.frame, 12345);
  EXPECT_EQ(f.groups[0], -1);
  EXPECT_EQ(f.foreground[0], 0);

  // Background aware: the background macroblock 1 is left out; macroblock 2 is background but its
  // reference type has bit 0 set, so it counts.
  f.param.iCalcBgd = 1;
  f.param.iMbNumInGom = 2;
  f.flags = {0, 1, 1, 0};
  f.types = {0, 0, 1, 0};
  ASSERT_EQ(f.Run(32, 32), VP_RET_SUCCESS);
  EXPECT_EQ(f.frame, 12);
  EXPECT_EQ(f.foreground, (std::vector<int32_t>{1, 2, 0, 0}));

  f.param.iComplexityAnalysisMode = VP_COMPLEXITY_GROUP_SAD;
  f.foreground.assign(4, 0);
  ASSERT_EQ(f.Run(32, 32), VP_RET_SUCCESS);
  EXPECT_EQ(f.groups[0], 4);
  EXPECT_EQ(f.groups[1], 8);
  EXPECT_EQ(f.frame, 12);
  EXPECT_EQ(f.foreground, (std::vector<int32_t>{1, 2, 0, 0}));
}

// Two mid-grey macroblocks already make S x S overflow 32 bits; a group that crosses a row
// boundary is normalised by all its macroblocks.
TEST(ComplexityAnalysis, GroupVarianceIsWideAndCountsTheWholeGroup) {
  CameraFixture f(6);
  f.param.iComplexityAnalysisMode = VP_COMPLEXITY_GROUP_VARIANCE;
  f.param.iMbNumInGom = 3;  // on a 2 x 3 macroblock picture, each group crosses a row
  for (int32_t k = 0; k < 6; ++k) {
    f.sum[k] = 128 * 256;
    f.sq[k] = 128 * 128 * 256;
  }
  f.sq[5] += 1000;
  ASSERT_EQ(f.Run(32, 48), VP_RET_SUCCESS);
  EXPECT_EQ(f.groups[0], 0);
  EXPECT_EQ(f.groups[1], 1000);
  EXPECT_EQ(f.frame, 1000);
}

TEST(ComplexityAnalysis, RefusesUnknownModesAndMissingGroups) {
  CameraFixture f(1);
  f.param.iComplexityAnalysisMode = 3;
  EXPECT_EQ(f.Run(16, 16), VP_RET_INVALID_PARAM);
  f.param.iComplexityAnalysisMode = VP_COMPLEXITY_GROUP_SAD;
  f.param.iMbNumInGom = 0;
  EXPECT_EQ(f.Run(16, 16), VP_RET_INVALID_PARAM);
}

class ComplexityScreen : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ComplexityScreen, IntraGroupsAndCosts) {
  TestPicture pic(32, 80);
  pic.FillRandom(11);
  std::vector<int32_t> groups(5, -1);
  VpComplexityScreenParam param;
  param.iGomRowsNum = 2;
  param.pGomComplexity = groups.data();
  param.iIdrFlag = 1;
  CComplexityAnalysisScreen analysis(GetParam());
  ASSERT_EQ(analysis.Set(0, &param), VP_RET_SUCCESS);
  ASSERT_EQ(analysis.Process(0, pic.map(), pic.map()), VP_RET_SUCCESS);
  ASSERT_EQ(analysis.Get(0, &param), VP_RET_SUCCESS);
  EXPECT_EQ(param.iGomNum, 3);  // groups end after rows 2, 4 and 5
  EXPECT_EQ(groups[3], -1);
  // The first row: macroblock 0 costs nothing, macroblock 1 its horizontal prediction.
  alignas(16) uint8_t pred[256];
  PikeCommon::PikeIntraPredH16x16_c(pred, &pic.at(0, 16, 0), pic.stride(0));
  const int32_t first_row = static_cast<int32_t>(
      PikeCommon::PikeBlockSad16x16_c(&pic.at(0, 16, 0), pic.stride(0), pred, 16));
  EXPECT_GT(groups[0], first_row);
  EXPECT_EQ(param.iFrameComplexity, int64_t{groups[0]} + groups[1] + groups[2]);
}

// Scroll (8, 0) on a 32-wide picture: the displaced block of the second macroblock would start at
// column 24 and end 8 samples past the reference, so it is not compared.
TEST_P(ComplexityScreen, DisplacedBlocksStayInsideTheReference) {
  TestPicture cur(32, 16), ref(32, 16);
  cur.FillRandom(3);
  ref.FillRandom(4);
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      ref.at(0, x, y) = cur.at(0, x, y);            // macroblock 0 unchanged: cost 0
      ref.at(0, 24 + x, y) = cur.at(0, 16 + x, y);  // matches only past the right edge
    }
  }
  std::vector<int32_t> groups(1, -1);
  VpComplexityScreenParam param;
  param.iGomRowsNum = 1;
  param.pGomComplexity = groups.data();
  param.sScrollResult.bScrollDetectFlag = true;
  param.sScrollResult.iScrollMvX = 8;
  CComplexityAnalysisScreen analysis(GetParam());
  analysis.Set(0, &param);
  ASSERT_EQ(analysis.Process(0, cur.map(), ref.map()), VP_RET_SUCCESS);
  EXPECT_GT(groups[0], 0);

  // Moved by (0, -16) inside the picture, the displaced block matches and costs 0.
  TestPicture tall(16, 32), tall_ref(16, 32);
  tall.FillRandom(5);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) tall_ref.at(0, x, y) = tall.at(0, x, y + 16);
  std::vector<int32_t> rows(2, -1);
  param.pGomComplexity = rows.data();
  param.sScrollResult.iScrollMvX = 0;
  param.sScrollResult.iScrollMvY = -16;
  analysis.Set(0, &param);
  ASSERT_EQ(analysis.Process(0, tall.map(), tall_ref.map()), VP_RET_SUCCESS);
  EXPECT_EQ(rows[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Cpu, ComplexityScreen,
                         ::testing::Values(0u, PikeCommon::kernel_check::DetectedCpuFlags()));

TEST(ComplexityScreenErrors, RefusesMissingGroupsAndReference) {
  CComplexityAnalysisScreen analysis(0);
  TestPicture pic(16, 16);
  std::vector<int32_t> groups(1);
  VpComplexityScreenParam param;
  param.pGomComplexity = groups.data();
  analysis.Set(0, &param);
  EXPECT_EQ(analysis.Process(0, pic.map(), pic.map()), VP_RET_INVALID_PARAM);  // 0 group rows
  param.iGomRowsNum = 1;
  analysis.Set(0, &param);
  VpPixelMap none;
  EXPECT_EQ(analysis.Process(0, pic.map(), &none), VP_RET_INVALID_PARAM);  // inter, no reference
}

}  // namespace
}  // namespace DudoZE
