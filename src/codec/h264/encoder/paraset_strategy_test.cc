/*
 * Checks the parameter-set id strategies through their common interface: reported record counts,
 * ids that advance and wrap, the fallback for an unsupported layer setup, and the reuse of listed
 * records. A fixture holds the parameters, an encoder context and the record arrays, and
 * strategies come from MakeParamSetStrategy. The listing tests change the picture size, ask for a
 * record and compare the returned index, so their calls depend on the ones before.
 */
#include "codec/h264/encoder/paraset_strategy.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {
namespace {

// A context with room for every record a strategy may list.
class ParasetStrategyTest : public ::testing::Test {
 protected:
  // The context borrows pointers into the members beside it, so the vectors must not be resized
  // after this.
  ParasetStrategyTest() : sps_(MAX_SPS_COUNT), subset_(MAX_SPS_COUNT), pps_(MAX_PPS_COUNT) {
    ctx_.pSvcParam = &param_;
    ctx_.pSpsArray = sps_.data();
    ctx_.pSubsetArray = subset_.data();
    ctx_.pPPSArray = pps_.data();
    ctx_.sLogCtx.pCodecInstance = &trace_;
    param_.iMaxNumRefFrame = 1;
    SetSize(640, 480);
  }

  // Sets frame rate and level on each call too, so going back to an earlier size repeats the same
  // layer input, which the reuse test depends on.
  void SetSize(int32_t w, int32_t h) {
    param_.sSpatialLayers[0].iVideoWidth = w;
    param_.sSpatialLayers[0].iVideoHeight = h;
    param_.sSpatialLayers[0].fFrameRate = 30;
    param_.sSpatialLayers[0].uiLevelIdc = 0;
  }

  SPikeSvcCodingParam param_;
  SPikeEncoderContext ctx_;
  PikeCommon::PikeCodecTrace trace_;
  std::vector<SSpsRecord> sps_;
  std::vector<SSubsetSpsRecord> subset_;
  std::vector<SPpsRecord> pps_;
};

// Three layers with constant ids need one SPS and a subset SPS for each of the two layers above
// the first, while two simulcast layers need two plain SPSs and no subset. Listing takes 32 SPSs
// per simulcast layer, hence 2 x 32 = 64.
TEST_F(ParasetStrategyTest, FactoryCountsByStrategy) {
  struct Case {
    int32_t strategy;
    bool simulcast;
    int32_t layers;
    uint32_t sps, subset, pps;
  } cases[] = {
      {CONSTANT_ID, false, 1, 1, 0, 1},
      {CONSTANT_ID, false, 3, 1, 2, 1},
      {INCREASING_ID, true, 2, 2, 0, 2},
      {SPS_LISTING, false, 1, 32, 32, 1},
      {SPS_LISTING, true, 2, 64, 0, 2},
      {SPS_LISTING_AND_PPS_INCREASING, false, 1, 32, 32, 1},
      {SPS_PPS_LISTING, false, 1, 32, 32, 57},
      {5, false, 1, 1, 0, 1},  // unknown values are constant
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    auto s = MakeParamSetStrategy(c.strategy, c.simulcast, c.layers);
    EXPECT_EQ(c.sps, s->SpsCount());
    EXPECT_EQ(c.subset, s->SubsetSpsCount());
    EXPECT_EQ(c.pps, s->PpsCount());
    EXPECT_EQ(c.sps + c.subset + c.pps, s->TotalParamSetCount());
  }
}

// Each pass advances first and reads after, and the first advance gives 0, so index k holds the id
// after k + 1 advances. The 58 passes are what the PPS id needs to wrap.
TEST_F(ParasetStrategyTest, IncreasingIdsWrapAt32And57) {
  auto s = MakeParamSetStrategy(INCREASING_ID, false, 1);
  std::vector<int32_t> sps_ids, pps_ids;
  for (int32_t k = 0; k < 58; ++k) {
    s->AdvanceIds(0, PARA_SET_TYPE_AVCSPS);
    s->AdvanceIds(0, PARA_SET_TYPE_PPS);
    sps_ids.push_back(0 + s->SpsIdShift(PARA_SET_TYPE_AVCSPS, 0));
    pps_ids.push_back(0 + s->PpsIdShift(0));
  }
  EXPECT_EQ(31, sps_ids[31]);
  EXPECT_EQ(0, sps_ids[32]);  // the 33rd advance
  EXPECT_EQ(56, pps_ids[56]);
  EXPECT_EQ(0, pps_ids[57]);  // the 58th advance
  // Saved and restored into a new strategy, the offsets carry on.
  SParametersetSaved saved;
  s->SaveState(&saved, &ctx_);
  auto t = MakeParamSetStrategy(INCREASING_ID, false, 1);
  t->RestoreState(&saved);
  EXPECT_EQ(s->PpsIdShift(0), t->PpsIdShift(0));
  // The constant strategy never shifts.
  auto c = MakeParamSetStrategy(CONSTANT_ID, false, 1);
  // Two advances are needed to tell the strategies apart: the increasing one still gives 0 after
  // the first and moves to 1 with the second.
  c->AdvanceIds(0, PARA_SET_TYPE_PPS);
  c->AdvanceIds(0, PARA_SET_TYPE_PPS);
  EXPECT_EQ(0, c->PpsIdShift(0));
}

TEST_F(ParasetStrategyTest, SpsListingFallsBackWithTwoSvcLayers) {
  PikeCommon::TraceCaptureForTest capture(&trace_);
  param_.iSpatialLayerNum = 2;
  param_.eSpsPpsIdStrategy = SPS_LISTING;
  auto s = MakeParamSetStrategy(SPS_LISTING, false, 2);
  EXPECT_FALSE(s->ValidateStrategy(&param_, &ctx_));
  EXPECT_EQ(CONSTANT_ID, param_.eSpsPpsIdStrategy);
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_NE(std::string::npos,
            capture.lines()[0].find("ParamValidationExt(), eSpsPpsIdStrategy setting (2) with "
                                    "multiple svc SpatialLayers (2) not supported! "
                                    "eSpsPpsIdStrategy adjusted to CONSTANT_ID"));
  param_.bSimulcastAVC = true;
  EXPECT_TRUE(s->ValidateStrategy(&param_, &ctx_));
}

TEST_F(ParasetStrategyTest, SpsListingReusesAnEarlierResolution) {
  auto s = MakeParamSetStrategy(SPS_LISTING, false, 1);
  EXPECT_EQ(0, s->ProvideSps(&ctx_, false, 0, 1, 0, ctx_.pSpsArray, ctx_.pSubsetArray, false));
  SetSize(1280, 720);
  EXPECT_EQ(1, s->ProvideSps(&ctx_, false, 0, 1, 0, ctx_.pSpsArray, ctx_.pSubsetArray, false));
  SetSize(640, 480);
  EXPECT_EQ(0, s->ProvideSps(&ctx_, false, 0, 1, 0, ctx_.pSpsArray, ctx_.pSubsetArray, false));
  s->PublishCounts(&ctx_);
  EXPECT_EQ(2, ctx_.iSpsNum);
  EXPECT_EQ(1u, sps_[1].uiIdOfSps);
  EXPECT_EQ(45, sps_[1].iHeightInMbs);
  // A full list restarts at position 0; the SPS-and-PPS listing cannot restart.
  for (int32_t i = 2; i < MAX_SPS_COUNT; ++i) {
    // Widths run from 48 to 512 at height 16, so none matches an earlier record and each takes the
    // next position, up to 31.
    SetSize(16 * (i + 1), 16);
    ASSERT_EQ(i, s->ProvideSps(&ctx_, false, 0, 1, 0, ctx_.pSpsArray, ctx_.pSubsetArray, false));
  }
  SetSize(16, 32);
  EXPECT_EQ(0, s->ProvideSps(&ctx_, false, 0, 1, 0, ctx_.pSpsArray, ctx_.pSubsetArray, false));
  s->PublishCounts(&ctx_);
  EXPECT_EQ(1, ctx_.iSpsNum);
}

TEST_F(ParasetStrategyTest, SpsPpsListingReusesPpsAndMapsIds) {
  auto s = MakeParamSetStrategy(SPS_PPS_LISTING, false, 1);
  const int32_t a = s->ProvideSps(&ctx_, false, 0, 1, 0, ctx_.pSpsArray, ctx_.pSubsetArray, false);
  SetSize(1280, 720);
  const int32_t b = s->ProvideSps(&ctx_, false, 0, 1, 0, ctx_.pSpsArray, ctx_.pSubsetArray, false);
  // The requested id is 0 in all three calls; the returned index follows the SPS, so the third
  // call finds the PPS made by the first.
  EXPECT_EQ(0, s->ProvidePps(&ctx_, &sps_[a], nullptr, 0, true, false, false, false, 0));
  EXPECT_EQ(1, s->ProvidePps(&ctx_, &sps_[b], nullptr, 0, true, false, false, false, 0));
  EXPECT_EQ(0, s->ProvidePps(&ctx_, &sps_[a], nullptr, 0, true, false, false, false, 0));
  // Spreads the two listed PPSs over the whole table before the counts are published, so the
  // context gets 57 and not 2.
  s->RebuildPpsTable(&ctx_);
  s->PublishCounts(&ctx_);
  EXPECT_EQ(MAX_PPS_COUNT, ctx_.iPpsNum);
  // Entry (s, p) = (p + s x 2) mod 57; replicas keep their own ids.
  EXPECT_EQ(3, s->PpsIdForFrame(1, 1));
  // With two PPSs listed, (1, 1) gives 1 + 1 x 2 = 3. Entry 3 repeats entry 1 because 3 mod 2 = 1.
  EXPECT_EQ(3u, pps_[3].iIdOfPps);
  EXPECT_EQ(pps_[1].iRefSpsId, pps_[3].iRefSpsId);
}

}  // namespace
}  // namespace PikeEnc
