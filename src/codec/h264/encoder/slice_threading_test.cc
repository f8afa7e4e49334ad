#include "codec/h264/encoder/slice_threading.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/rate_control.h"

namespace PikeEnc {
namespace {

// One 1280x720 layer (80 x 45 MBs) cut into `n` even fixed-count slices, rate control off.
class LoadBalanceTest : public ::testing::Test {
 protected:
  void Build(int32_t n) {
    slices_.assign(n, SSlice());
    slice_ptrs_.clear();
    for (SSlice& slice : slices_) slice_ptrs_.push_back(&slice);
    first_.assign(n, 0);
    count_.assign(n, 0);
    map_.assign(kMbs, 0);
    for (int32_t i = 0; i < n; ++i) {
      first_[i] = i * (kMbs / n);
      count_[i] = i + 1 < n ? kMbs / n : kMbs - first_[i];
      slices_[i].iCountMbNumInSlice = count_[i];
    }
    layer_.iMbWidth = 80;
    layer_.iMbHeight = 45;
    layer_.sSliceEncCtx.iSliceNumInFrame = n;
    layer_.sSliceEncCtx.iMbNumInFrame = kMbs;
    layer_.sSliceEncCtx.pOverallMbMap = map_.data();
    layer_.pFirstMbIdxOfSlice = first_.data();
    layer_.pCountMbNumInSlice = count_.data();
    layer_.ppSliceInLayer = slice_ptrs_.data();
    layer_.iMaxSliceNum = n;
    param_.iRCMode = RC_OFF_MODE;
    ctx_.pSvcParam = &param_;
    ctx_.sLogCtx.pCodecInstance = &trace_;
    layers_[0] = &layer_;
    ctx_.ppDqLayerList = layers_;
    ctx_.pCurDq = &layer_;
  }
  void SetTimes(const std::vector<uint32_t>& times) {
    for (size_t i = 0; i < times.size(); ++i) slices_[i].uiSliceConsumeTime = times[i];
    UpdateSliceSpeedRatio(&layer_);
  }

  static constexpr int32_t kMbs = 80 * 45;
  PikeCommon::PikeCodecTrace trace_;
  SPikeSvcCodingParam param_;
  SPikeEncoderContext ctx_;
  SDqLayer layer_;
  SDqLayer* layers_[1] = {};
  std::vector<SSlice> slices_;
  std::vector<SSlice*> slice_ptrs_;
  std::vector<int32_t> first_, count_;
  std::vector<uint16_t> map_;
};

TEST_F(LoadBalanceTest, JudgesTheSliceTimeSplitAgainstItsThreshold) {
  struct Case {
    const char* name;
    std::vector<uint32_t> times;  // microseconds per slice
    bool adjusted;                // the judge started an adjustment
    bool map_changed;             // and it moved the boundaries
  };
  const Case cases[] = {
      {"53/47 (rmse 0.0212)", {5300, 4700}, true, true},
      {"52.5/47.5 (rmse 0.0177)", {5250, 4750}, false, false},
      {"odd count, far apart", {6000, 2000, 2000}, true, false},
      {"a single slice", {9000}, false, false},
      {"no time measured", {0, 0}, false, false},
  };
  for (const Case& c : cases) {
    Build(static_cast<int32_t>(c.times.size()));
    SetTimes(c.times);
    layer_.bMbMapChanged = false;
    EXPECT_EQ(JudgeBaseLayerLoadBalance(&ctx_), c.adjusted) << c.name;
    EXPECT_EQ(layer_.bMbMapChanged, c.map_changed) << c.name;
  }
}

TEST_F(LoadBalanceTest, SlowerSliceGetsFewerMacroblocks) {
  Build(2);
  SetTimes({5300, 4700});
  EXPECT_EQ(slices_[0].iSliceComplexityRatio, 47);
  EXPECT_EQ(slices_[1].iSliceComplexityRatio, 53);
  ASSERT_TRUE(JudgeBaseLayerLoadBalance(&ctx_));
  EXPECT_EQ(count_[0], (kMbs * 47 + 50) / 100);
  EXPECT_EQ(count_[0] + count_[1], kMbs);
  EXPECT_EQ(first_[1], count_[0]);
  EXPECT_EQ(map_[count_[0] - 1], 0);
  EXPECT_EQ(map_[count_[0]], 1);
}

TEST_F(LoadBalanceTest, RateControlUnitsAndOneUnitLeftPerSlice) {
  Build(4);
  SPikeSvcRc rc;
  rc.iNumMbInEachGom = 160;  // two MB rows
  ctx_.pPikeSvcRc = &rc;
  param_.iRCMode = RC_BITRATE_MODE;
  // A zero time counts as speed q x 100: the first slice looks far faster than the others.
  SetTimes({0, 90000, 90000, 90000});
  DynamicAdjustSlicing(&ctx_, &layer_, 0);
  ASSERT_TRUE(layer_.bMbMapChanged);
  // The fast slice's whole-unit share (3520) is capped so the three others keep one unit each.
  EXPECT_EQ(count_, (std::vector<int32_t>{kMbs - 3 * 160, 160, 160, 160}));

  rc.iNumMbInEachGom = 0;  // an invalid unit leaves the map alone
  layer_.bMbMapChanged = false;
  const std::vector<int32_t> before = count_;
  DynamicAdjustSlicing(&ctx_, &layer_, 0);
  EXPECT_EQ(count_, before);
  EXPECT_FALSE(layer_.bMbMapChanged);
}

TEST(JoinThreadSlicesBsTest, KeepsSliceOrderAndSkipsEmptySlices) {
  uint8_t out[32] = {};
  uint8_t bs[3][4] = {{1, 2, 3, 4}, {}, {7, 8, 9, 0}};
  SSlice slices[3];
  SSlice* ptrs[3] = {&slices[0], &slices[1], &slices[2]};
  const int32_t sizes[3] = {4, 0, 3};
  for (int i = 0; i < 3; ++i) {
    slices[i].sSliceBs.pBs = bs[i];
    slices[i].sSliceBs.uiBsPos = sizes[i];
    slices[i].sSliceBs.iNalIndex = sizes[i] > 0 ? 1 : 0;
    slices[i].sSliceBs.iNalLen[0] = sizes[i];
  }
  slices[0].sSliceBs.iNalIndex = 2;  // a prefix NAL unit and the slice
  slices[0].sSliceBs.iNalLen[0] = 1;
  slices[0].sSliceBs.iNalLen[1] = 3;
  SDqLayer layer;
  layer.ppSliceInLayer = ptrs;
  SPikeEncoderContext ctx;
  ctx.pCurDq = &layer;
  ctx.pFrameBs = out;
  ctx.iPosBsBuffer = 2;
  int32_t lengths[8] = {};
  SLayerBitstreamInfo info;
  info.pNalLengthInByte = lengths;
  EXPECT_EQ(JoinThreadSlicesBs(&ctx, &info, 3), 7);
  EXPECT_EQ(ctx.iPosBsBuffer, 9);
  const uint8_t expected[] = {0, 0, 1, 2, 3, 4, 7, 8, 9};
  EXPECT_EQ(std::memcmp(out, expected, sizeof(expected)), 0);
  EXPECT_EQ(info.iNalCount, 3);
  EXPECT_EQ(lengths[0], 1);
  EXPECT_EQ(lengths[1], 3);
  EXPECT_EQ(lengths[2], 3);
}

}  // namespace
}  // namespace PikeEnc
