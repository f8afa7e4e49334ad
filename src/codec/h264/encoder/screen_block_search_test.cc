/*
 * Checks the screen-content block search against known answers, from the early-stop costs per QP
 * to the counter that follows what the feature stage saves. The fixture builds a random reference
 * and source picture; one test verifies the reference's index by 8x8 pixel sum, another lets the
 * feature stage find a planted copy through it. Pixels must be final before the index is built,
 * since it describes the picture as it was then. The line-search test needs no index: it starts
 * the SSE4.1 and portable searches from equal records and compares their results.
 */
#include "codec/h264/encoder/screen_block_search.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/motion_search_record.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/sample_cost.h"
#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeEnc {
namespace {

// Smaller blocks get the 16x16 cost scaled by area and rounded down: at QP 26, 1380 / 2 = 690 for
// the two half-size shapes, 1380 / 4 = 345 for 8x8, 1380 / 16 = 86 for 4x4 and 1380 / 8 = 172 for
// the last two.
TEST(ScreenBlockThresholdsTest, EarlyStopCostsFollowTheQp) {
  struct Case {
    int32_t qp;
    uint32_t want[kBlockTypeCount];
  };
  // QP -3 must give the costs of QP 0, and QP 60 those of QP 51, so an out-of-range QP is clamped
  // to 0..51.
  const Case cases[] = {{26, {1380, 690, 690, 345, 86, 172, 172}},
                        {0, {637, 318, 318, 159, 39, 79, 79}},
                        {-3, {637, 318, 318, 159, 39, 79, 79}},
                        {51, {14040, 7020, 7020, 3510, 877, 1755, 1755}},
                        {60, {14040, 7020, 7020, 3510, 877, 1755, 1755}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qp);
    SPicture pic;
    pic.iFrameAverageQp = c.qp;
    SScreenBlockFeatureStorage storage;
    SetBlockSearchThresholds(&pic, &storage);
    for (int32_t i = 0; i < kBlockTypeCount; ++i)
      EXPECT_EQ(c.want[i], storage.uiBlockEarlyStopCost[i]) << i;
    // Disabling stores the largest 32-bit value, so any cost below it already counts as low enough
    // to stop.
    DisableBlockSearchThresholds(&storage);
    for (uint32_t cost : storage.uiBlockEarlyStopCost) EXPECT_EQ(0xFFFFFFFFu, cost);
  }
}

// A screen function table for the processor, a reference picture with its feature storage and the
// layer's feature buffer.
class ScreenSearchFixture : public testing::Test {
 protected:
  static constexpr int32_t kSize = 96;

  void SetUp() override {
    funcs_ = std::make_unique<SPikeFuncPtrList>();
    *funcs_ = SPikeFuncPtrList();
    const uint32_t cpu = PikeCommon::kernel_check::DetectedCpuFlags();
    SetupMotionSearchFuncs(funcs_.get(), cpu, true);
    InitSampleCostFunctions(funcs_.get(), cpu);
    ref_ = AllocPicture(&ma_, kSize, kSize, false, kFeatureModeScreenTop, false);
    src_ = AllocPicture(&ma_, kSize, kSize, false, 0, false);
    // A fatal failure here makes gtest skip the test body but still run TearDown.
    ASSERT_NE(nullptr, ref_);
    ASSERT_NE(nullptr, src_);
    ASSERT_EQ(0, CreateFeatureSearchPreparation(&ma_, kSize, kSize, kFeatureModeScreenTop, &prep_));
    // The fixed seed gives the same pictures on every run, so a failure can be reproduced.
    std::mt19937 random(41);
    for (SPicture* pic : {ref_, src_}) {
      for (int32_t y = 0; y < kSize; ++y) {
        for (int32_t x = 0; x < kSize; ++x) At(pic, x, y) = static_cast<uint8_t>(random());
      }
    }
    ref_->iFrameAverageQp = 26;
    // Zero vector costs for indexes -2000..2000 around the middle entry, which leaves the pixel
    // difference as the whole cost of a position.
    costs_.assign(4001, 0);
  }
  void TearDown() override {
    DestroyFeatureSearchPreparation(&ma_, &prep_.pFeatureOfBlock);
    FreePicture(&ma_, &ref_);
    FreePicture(&ma_, &src_);
  }
  static uint8_t& At(SPicture* pic, int32_t x, int32_t y) {
    return pic->pData[0][y * pic->iLineSize[0] + x];
  }
  SScreenBlockFeatureStorage* storage() { return ref_->pScreenBlockFeatureStorage; }

  PikeCommon::CMemoryAlign ma_{16};
  std::unique_ptr<SPikeFuncPtrList> funcs_;
  SPicture* ref_ = nullptr;
  SPicture* src_ = nullptr;
  SFeatureSearchPreparation prep_;
  std::vector<int16_t> costs_;
};

TEST_F(ScreenSearchFixture, IndexListsEveryPositionUnderItsFeatureInRasterOrder) {
  BuildBlockFeatureIndex(funcs_.get(), ref_, prep_.pFeatureOfBlock, storage());
  ASSERT_TRUE(storage()->bFeaturesReady);
  EXPECT_EQ(345u, storage()->uiBlockEarlyStopCost[BLOCK_8x8]);
  // The index covers 88 x 88 = 7744 positions, although 89 starts per axis would fit an 8x8 block
  // in 96 pixels.
  const int32_t positions = (kSize - 8) * (kSize - 8);
  int32_t listed = 0;
  for (int32_t v = 0; v < storage()->iFeatureValueCount; ++v) {
    const uint16_t* entry = storage()->pLocationOfFeature[v];
    // Starts below the key of position (0, 0), which is 0, so that position passes the order
    // check.
    int32_t last = -1;
    for (uint32_t i = 0; i < storage()->pTimesOfFeatureValue[v]; ++i, entry += 2, ++listed) {
      // Entries are x, y pairs in quarter pixels, hence the division by 4 here and the step of 2
      // in the loop.
      const int32_t x = entry[0] / 4, y = entry[1] / 4;
      ASSERT_EQ(v, SumOf8x8SingleBlock_c(&At(ref_, x, y), ref_->iLineSize[0]));
      // The strict comparison also rejects a position listed twice. As a position has just one
      // sum, it cannot sit in two buckets either, so the final count proves that each one is
      // listed exactly once.
      ASSERT_LT(last, y * kSize + x);  // raster order inside the bucket
      last = y * kSize + x;
    }
  }
  EXPECT_EQ(positions, listed);
  // A build without the feature buffer leaves the storage not ready.
  BuildBlockFeatureIndex(funcs_.get(), ref_, nullptr, storage());
  EXPECT_FALSE(storage()->bFeaturesReady);
}

// The block-feature stage for an 8x8 block at (40, 40) whose exact copy sits in the reference at
// (copy_x, copy_y); the window reaches `reach` pixels right of and below the block.
struct FeatureCase {
  const char* name;
  int32_t copy_x, copy_y;
  int32_t reach;
  bool ibc;
  // Whether the stage is expected to reach the copy; if not, cost and gain must stay as they were.
  bool found;
};

class FeatureStage : public ScreenSearchFixture, public testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureStage, MeasuresPositionsWithTheBlocksFeature) {
  const FeatureCase& c = GetParam();
  // The copy is planted before the index is built, otherwise its position would be listed under
  // the sum of the pixels it replaced.
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 8; ++x) At(ref_, c.copy_x + x, c.copy_y + y) = At(src_, 40 + x, 40 + y);
  }
  BuildBlockFeatureIndex(funcs_.get(), ref_, prep_.pFeatureOfBlock, storage());
  SSlice slice;
  slice.sSearchWindowMin = {-40, -40};
  slice.sSearchWindowMax = {static_cast<int16_t>(c.reach), static_cast<int16_t>(c.reach)};
  SPikeSvcCodingParam param;
  param.bEnableIBC = c.ibc;
  SMotionSearchRecord record;
  record.pCodingParam = &param;
  record.pMvdCostRow = costs_.data() + 2000;
  record.uiBlockType = BLOCK_8x8;
  record.iPixelX = record.iPixelY = 40;
  const int32_t stride = ref_->iLineSize[0];
  record.pSrcBlock = &At(src_, 40, 40);
  record.pRefColocated = &At(ref_, 40, 40);
  record.pRefBest = record.pRefColocated;
  record.pRefFeatureStorage = storage();
  // Two random bytes differ by about 85 on average, so 64 pixels cost roughly 5460. Starting at
  // 3000, only the planted copy is expected to win, and 3000 is still above the early-stop cost of
  // 345.
  record.uiBestCost = 3000;  // far below what an unrelated random block costs
  record.uiEarlyStopCost = storage()->uiBlockEarlyStopCost[BLOCK_8x8];
  BlockFeatureSearch(funcs_.get(), &record, &slice, src_->iLineSize[0], stride);
  if (c.found) {
    EXPECT_EQ(0u, record.uiBestCost);
    // The vector comes back in whole pixels, not in the index's quarter pixels: a copy at (72, 16)
    // gives (32, -24).
    EXPECT_EQ(c.copy_x - 40, record.sMvBest.iMvX);
    EXPECT_EQ(c.copy_y - 40, record.sMvBest.iMvY);
    EXPECT_EQ(&At(ref_, c.copy_x, c.copy_y), record.pRefBest);
    // The gain is the cost before the stage minus the cost after it, 3000 - 0.
    EXPECT_EQ(3000, slice.uiFeatureGainSum);
  } else {
    EXPECT_EQ(3000u, record.uiBestCost);
    EXPECT_EQ(0, slice.uiFeatureGainSum);
  }
}

// The stage passes over the block's own column and row, so exact copies there go unfound. The
// window bound is inclusive: with a reach of 24, a copy at 64 is found (64 - 40 = 24) and one at
// 65 is not. The last case repeats the first one's copy with bEnableIBC set, which keeps the stage
// from measuring it.
const FeatureCase kFeatureCases[] = {
    {"far_away", 72, 16, 40, false, true},
    {"own_column", 40, 12, 40, false, false},
    {"own_row", 10, 40, 40, false, false},
    {"on_the_window_bound", 64, 64, 24, false, true},
    {"past_the_window_bound", 64, 65, 24, false, false},
    {"intra_block_copy", 72, 16, 40, true, false},
};

INSTANTIATE_TEST_SUITE_P(ScreenSearch, FeatureStage, testing::ValuesIn(kFeatureCases),
                         PikeCommon::kernel_check::CaseName());

// The SSE4.1 line searches give the portable search's result on random pictures, for ranges
// shorter and longer than a group of eight, for ranges longer than the transpose scratch, and
// for the block sizes they hand back to the portable search.
TEST(ScreenLineSearchTest, EightPositionSearchesEqualThePortableOne) {
  MORVO_SKIP_UNLESS_CPU(PikeCommon::kCpuSse41, "line search sse41");
  SPikeFuncPtrList funcs = SPikeFuncPtrList();
  SetupMotionSearchFuncs(&funcs, PikeCommon::kernel_check::DetectedCpuFlags(), true);
  // No CPU flags, so the portable search measures with the portable cost functions.
  InitSampleCostFunctions(&funcs, 0);
  ASSERT_EQ(&AxisLineSearchVer_sse41, funcs.pfLineSearchA);
  ASSERT_EQ(&AxisLineSearchHor_sse41, funcs.pfLineSearchB);
  // Leaves room for the longest range: 600 - 580 = 20 is still inside, and 600 + 560 + 16 = 1176
  // stays below 1200.
  constexpr int32_t kSide = 1200, kAt = 600;
  std::mt19937 random(5);
  std::vector<uint8_t> picture(kSide * kSide);
  // Pixels below 64 keep a 16x16 SAD at or under 256 * 63 = 16128. With full-range bytes it could
  // reach 65280, and the vector cost could then push it past the 65536 limit of the SSE4.1
  // searches.
  for (uint8_t& v : picture) v = static_cast<uint8_t>(random() % 64);
  std::vector<int16_t> costs(16001);
  for (int16_t& c : costs) c = static_cast<int16_t>(random() % 300);
  const int32_t ranges[][2] = {{-3, -2}, {-20, -12},  {-20, -11},
                               {-7, 40}, {-300, 290}, {-580, 560}};
  for (int32_t type : {BLOCK_16x16, BLOCK_8x8, BLOCK_4x4}) {
    for (const auto& range : ranges) {
      for (bool vertical : {true, false}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " range " << range[0] << ".."
                                        << range[1] << (vertical ? " vertical" : " horizontal"));
        SMotionSearchRecord want;
        want.pMvdCostRow = costs.data() + 8000;
        // The subtraction may wrap as unsigned, but the narrowing cast brings it back to -20..19.
        want.sMvPred = {static_cast<int16_t>(random() % 40 - 20),
                        static_cast<int16_t>(random() % 40 - 20)};
        want.uiBlockType = static_cast<uint8_t>(type);
        want.pSrcBlock = picture.data() + 17 * kSide + 33;
        want.pRefColocated = want.pRefBest = picture.data() + kAt * kSide + kAt;
        // Higher than any cost in this test, so the searches must pick a position themselves.
        want.uiBestCost = 1u << 30;
        // Copied before either search runs, because each one updates its record in place.
        SMotionSearchRecord got = want;
        AxisLineSearch_c(&funcs, &want, kSide, kSide, range[0], range[1], vertical);
        (vertical ? funcs.pfLineSearchA : funcs.pfLineSearchB)(&funcs, &got, kSide, kSide, range[0],
                                                               range[1], vertical);
        EXPECT_EQ(want.uiBestCost, got.uiBestCost);
        // Equal costs are not enough: vector and pointer must match too, which shows that ties are
        // resolved in the same order.
        EXPECT_EQ(want.sMvBest.iMvX, got.sMvBest.iMvX);
        EXPECT_EQ(want.sMvBest.iMvY, got.sMvBest.iMvY);
        EXPECT_EQ(want.pRefBest, got.pRefBest);
      }
    }
  }
}

// A layer of 2 x 2 MBs whose two slices saved `gain` in total.
struct CounterCase {
  int32_t start;
  int32_t gain;
  uint32_t limit;
  int32_t want;
};

TEST(FeatureSearchCounterTest, FollowsTheAverageGainPerMb) {
  // The average is the total gain over 4 MBs, rounded down. At or above the limit the counter
  // rises by one, but not from 5 upward: 5 stays 5 and 7 stays 7. Below the limit it falls by one
  // and stops at 0. For example, gain 11 averages 2, under limit 3, so 1 becomes 0; gain 12
  // averages 3, so 2 becomes 3.
  const CounterCase cases[] = {
      {2, 8, 3, 1},   {1, 11, 3, 0},  {0, 0, 3, 0}, {2, 12, 3, 3},    {4, 100, 3, 5},
      {5, 100, 3, 5}, {7, 100, 3, 7}, {7, 0, 3, 6}, {2, 400, 101, 1}, {2, 404, 101, 3},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "start " << c.start << " gain " << c.gain << " limit " << c.limit);
    SSlice slices[2];
    slices[0].uiFeatureGainSum = c.gain / 2;
    // The second slice takes the odd remainder, 11 = 5 + 6. Gains must be summed before dividing:
    // 6 + 6 averages 3, while dividing each slice first would give 1 + 1.
    slices[1].uiFeatureGainSum = c.gain - c.gain / 2;
    SSlice* list[2] = {&slices[0], &slices[1]};
    SFeatureSearchPreparation record;
    record.iFeatureSearchCounter = c.start;
    SDqLayer layer;
    layer.iMbWidth = layer.iMbHeight = 2;
    layer.ppSliceInLayer = list;
    layer.sSliceEncCtx.iSliceNumInFrame = 2;
    layer.pFeatureSearchPreparation = &record;
    EXPECT_EQ(static_cast<uint32_t>(c.gain / 4), AdjustFeatureSearchCounter(&layer, c.limit));
    EXPECT_EQ(c.want, record.iFeatureSearchCounter);
  }
}

}  // namespace
}  // namespace PikeEnc
