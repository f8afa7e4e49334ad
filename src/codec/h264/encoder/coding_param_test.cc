#include "codec/h264/encoder/coding_param.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {
namespace {

TEST(CodingParamTest, DefaultsAreOneLayerWithEncoderChosenReferences) {
  const SPikeSvcCodingParam param;
  EXPECT_EQ(param.iSpatialLayerNum, 1);
  EXPECT_EQ(param.iTemporalLayerNum, 1);
  EXPECT_EQ(param.uiGopSize, 1u);
  EXPECT_EQ(param.iNumRefFrame, -1);
  EXPECT_EQ(param.iMaxQp, 51);
  EXPECT_EQ(param.iMinQp, 0);
  EXPECT_EQ(param.eSpsPpsIdStrategy, INCREASING_ID);
  EXPECT_EQ(param.iLtrMarkPeriod, 30u);
  EXPECT_EQ(param.iMultipleThreadIdc, 1);
  EXPECT_EQ(param.iPresetIdx, -1);
  EXPECT_FLOAT_EQ(param.fMaxFrameRate, 60.0f);
  EXPECT_FLOAT_EQ(param.fAqStrength, 2.3f);
  EXPECT_TRUE(param.bSkipVaaAnalysis);
  EXPECT_TRUE(param.bEnableFrameSkip);
  for (const SSpatialLayerSetting& layer : param.sSpatialLayers) {
    EXPECT_EQ(layer.iDLayerQp, 26);
    EXPECT_EQ(layer.sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
    EXPECT_EQ(layer.sSliceArgument.uiSliceSizeConstraint, 1500u);
    EXPECT_EQ(layer.uiVideoFormat, 5);
    EXPECT_EQ(layer.uiColourPrimaries, 2);
    EXPECT_FLOAT_EQ(layer.fFrameRate, 60.0f);
  }
}

TEST(CodingParamTest, GopFollowsTheTemporalLayers) {
  const struct {
    int32_t layers;
    uint32_t gop;
    int8_t log2;
  } kCases[] = {{1, 1, 0}, {2, 2, 1}, {3, 4, 2}, {4, 8, 3}, {0, 1, 0}, {9, 8, 3}};
  for (const auto& c : kCases) {
    SPikeSvcCodingParam param;
    param.iTemporalLayerNum = c.layers;
    UpdateGopSettings(&param);
    EXPECT_EQ(param.uiGopSize, c.gop) << c.layers;
    EXPECT_EQ(param.iLog2GopSize, c.log2) << c.layers;
  }
}

TEST(EncoderContextTest, CreationValues) {
  const SPikeEncoderContext ctx;
  EXPECT_EQ(ctx.iGlobalQp, 26);
  EXPECT_EQ(ctx.iStatisticsLogInterval, 5000);
  EXPECT_TRUE(ctx.bDeliveryFlag);
  EXPECT_EQ(ctx.iLastOutputTimestamp, -1);
  EXPECT_EQ(ctx.iEncoderError, ENC_RETURN_SUCCESS);
}

}  // namespace
}  // namespace PikeEnc

namespace PikeEnc {
namespace {

TEST(DetermineTemporalSettingsTest, MapsAndRefusals) {
  struct Case {
    int32_t temporal_layers;
    float max_rate, input, output;
    int32_t result;
    int32_t skip_log2, not_coded;
    std::vector<uint8_t> map;  // the first gop + 1 entries
  } cases[] = {
      {2, 30, 30, 15, 0, 1, 0, {0, 0xFF, 0}},
      {3, 30, 30, 30, 0, 0, 2, {0, 2, 1, 2, 0}},
      {4, 30, 30, 30, 0, 0, 3, {0, 3, 2, 3, 1, 3, 2, 3, 0}},
      {3, 60, 30, 30, 0, 1, 1, {0, 0xFF, 1, 0xFF, 0}},
      {1, 30, 30, 30, 0, 0, 0, {0, 0}},
      {2, 30, 30, 20, 16, 0, 0, {}},  // ratio 1.5
      {1, 30, 30, 15, 16, 0, 0, {}},  // halves the rate without a level to drop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.temporal_layers << " " << c.input << "/" << c.output);
    SPikeSvcCodingParam param;
    param.iTemporalLayerNum = c.temporal_layers;
    param.fMaxFrameRate = c.max_rate;
    UpdateGopSettings(&param);
    param.sLayerInternals[0].fInputFrameRate = c.input;
    param.sLayerInternals[0].fOutputFrameRate = c.output;
    ASSERT_EQ(c.result, DetermineTemporalSettings(&param));
    if (c.result != 0) continue;
    const SLayerParamInternal& l = param.sLayerInternals[0];
    EXPECT_EQ(c.skip_log2, l.iTemporalResolution);
    EXPECT_EQ(c.not_coded, l.iDecompositionStages);
    EXPECT_EQ(c.map, std::vector<uint8_t>(l.uiCodingIdx2TemporalId,
                                          l.uiCodingIdx2TemporalId + c.map.size()));
  }
  SPikeSvcCodingParam zero;
  zero.fMaxFrameRate = 30;
  EXPECT_EQ(16, DetermineTemporalSettings(&zero));  // output rate 0
}

}  // namespace
}  // namespace PikeEnc
