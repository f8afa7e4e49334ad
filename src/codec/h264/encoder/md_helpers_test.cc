#include "codec/h264/encoder/md_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/h264/common/kernel_test_support.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/motion_search_record.h"
#include "codec/h264/encoder/sample_cost.h"

namespace PikeEnc {
namespace {

TEST(MvdCostTest, LambdaTimesExpGolombLength) {
  constexpr int32_t kRange = 16;
  const int32_t row_length = 8 * kRange + 1;
  std::vector<int16_t> table(kMvdCostRows * row_length);
  FillMvdCostTable(table.data(), row_length);
  const int16_t* qp51 = table.data() + 51 * row_length + 4 * kRange;
  EXPECT_EQ(qp51[0], 58);
  EXPECT_EQ(qp51[1], 174);
  EXPECT_EQ(qp51[-1], 174);
  const int16_t* qp0 = table.data() + 4 * kRange;
  const struct {
    int32_t v;
    int16_t bits;
  } kLengths[] = {{2, 5}, {-2, 5}, {3, 5}, {-3, 5}, {4, 7}, {-7, 7}, {8, 9}, {64, 15}, {-64, 15}};
  for (const auto& c : kLengths) EXPECT_EQ(qp0[c.v], c.bits) << c.v;
  EXPECT_EQ(table[30 * row_length + 4 * kRange], MvdLambda(30));
  EXPECT_EQ(MvdLambda(30), 7);
  EXPECT_EQ(MvdLambda(38), 15);
  EXPECT_EQ(MvdLambda(39), 16);
}

// Reference cache with all neighbours unavailable.
struct Neighbours {
  int8_t refs[kMotionCacheSize];
  int32_t sads[4] = {};
  Neighbours() {
    for (int8_t& r : refs) r = kRefNotAvailable;
  }
  void Set(int32_t grid, int32_t slot, int8_t ref, int32_t sad) {
    refs[grid] = ref;
    sads[slot] = sad;
  }
};

TEST(SadPredictionTest, NeighbourSadSelection) {
  int32_t out = 0;
  Neighbours only_left;
  only_left.Set(6, kNbLeft, 0, 100);
  PredictNeighbourSad(only_left.refs, only_left.sads, 0, &out);
  EXPECT_EQ(out, 91);

  Neighbours one_match;  // only the top neighbour has the reference
  one_match.Set(6, kNbLeft, 1, 1000);
  one_match.Set(1, kNbTop, 0, 320);
  one_match.Set(5, kNbTopRight, 1, 2000);
  PredictNeighbourSad(one_match.refs, one_match.sads, 0, &out);
  EXPECT_EQ(out, 290);  // 320 x 29 / 32

  Neighbours median;  // top-right missing: the top-left takes its place
  median.Set(6, kNbLeft, 0, 64);
  median.Set(1, kNbTop, 0, 640);
  median.Set(0, kNbTopLeft, 0, 320);
  PredictNeighbourSad(median.refs, median.sads, 0, &out);
  EXPECT_EQ(out, 290);
}

TEST(SadPredictionTest, SkipSadCountsSkippedNeighboursOnly) {
  SPikeSvcCodingParam param;
  SPikeEncoderContext ctx;
  ctx.pSvcParam = &param;
  Neighbours n;
  n.Set(6, kNbLeft, 0, 0);
  n.Set(1, kNbTop, 0, 0);
  n.Set(5, kNbTopRight, 0, 0);
  uint8_t skip[4] = {0, 1, 1, 0};
  int32_t skip_sads[4] = {0, 30, 50, 70};
  int32_t out = 0;
  PredictSkipSad(&ctx, n.refs, skip, skip_sads, 0, &out);
  EXPECT_EQ(out, 30);  // median of 0 (left not skipped), 30, 50
  param.bMeExtraCandidates = true;
  PredictSkipSad(&ctx, n.refs, skip, skip_sads, 0, &out);
  EXPECT_EQ(out, 50);
  skip[kNbTop] = 0;  // only the top-right matches
  PredictSkipSad(&ctx, n.refs, skip, skip_sads, 0, &out);
  EXPECT_EQ(out, 50);
}

class MvPredictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int8_t& r : cache_.iRefIndexCache) r = kRefNotAvailable;
    for (SMVUnitXY& mv : cache_.sMvCache) mv = {0, 0};
  }
  void Set(int32_t grid, int8_t ref, int16_t x, int16_t y) {
    cache_.iRefIndexCache[grid] = ref;
    cache_.sMvCache[grid] = {x, y};
  }
  SMbCache cache_;
  SSlice slice_;
};

TEST_F(MvPredictionTest, NoNeighboursGiveZero) {
  SMVUnitXY mv = {5, 5};
  PredictMv(&cache_, 0, 4, 0, &mv, nullptr);
  EXPECT_EQ(mv.iMvX, 0);
  EXPECT_EQ(mv.iMvY, 0);
}

TEST_F(MvPredictionTest, MedianAndSingleMatch) {
  Set(6, 0, 4, -8);   // left
  Set(1, 0, 12, 0);   // top
  Set(5, 0, -4, 20);  // top-right of a 16-wide block
  SMVUnitXY mv;
  PredictMv(&cache_, 0, 4, 0, &mv, nullptr);
  EXPECT_EQ(mv.iMvX, 4);
  EXPECT_EQ(mv.iMvY, 0);
  cache_.iRefIndexCache[6] = 1;
  cache_.iRefIndexCache[5] = 1;
  PredictMv(&cache_, 0, 4, 0, &mv, nullptr);  // only the top matches
  EXPECT_EQ(mv.iMvX, 12);
  // Width 2 from block 0: the top-right is grid 3, unavailable, so the top-left (grid 0) serves.
  Set(0, 0, 100, 100);
  cache_.iRefIndexCache[6] = 0;
  PredictMv(&cache_, 0, 2, 0, &mv, nullptr);
  EXPECT_EQ(mv.iMvX, 12);
  EXPECT_EQ(mv.iMvY, 0);
}

TEST_F(MvPredictionTest, IntraBlockCopyAndCandidateCollection) {
  Set(6, kRefIntra, 7, 7);
  slice_.bIbcOn = true;
  slice_.bSccOptOn = true;
  slice_.iCurrentRefIdx = 0;
  SMVUnitXY mv;
  PredictMv(&cache_, 0, 4, 0, &mv, &slice_);
  EXPECT_EQ(mv.iMvX, -64);  // the intra left neighbour counts as 16 pixels up and left
  EXPECT_EQ(mv.iMvY, -64);
  EXPECT_EQ(slice_.uiMvCandidateCount, 3u);
  // In a P slice the current picture is index 1: reference 0 keeps the standard predictor.
  slice_.iCurrentRefIdx = 1;
  slice_.uiMvCandidateCount = 0;
  PredictMv(&cache_, 0, 4, 0, &mv, &slice_);
  EXPECT_EQ(mv.iMvX, 7);
  EXPECT_EQ(mv.iMvY, 7);

  slice_.bIbcOn = false;
  Set(1, 0, 8, 8);
  Set(5, 0, 16, 16);
  for (int i = 0; i < 10; ++i) PredictMv(&cache_, 0, 4, 0, &mv, &slice_);
  EXPECT_EQ(slice_.uiMvCandidateCount, static_cast<uint32_t>(kMaxMvCandidates));
}

TEST_F(MvPredictionTest, DirectionalAndSkipPredictors) {
  Set(6, 0, 3, 3);   // left of block 0
  Set(1, 0, 9, 9);   // top of block 0
  Set(3, 0, 5, 5);   // top-right of the right 8x16 partition
  Set(18, 0, 7, 7);  // left of block 8
  SMVUnitXY mv;
  PredictMv8x16(&cache_, 0, 0, &mv, nullptr);
  EXPECT_EQ(mv.iMvX, 3);
  PredictMv8x16(&cache_, 4, 0, &mv, nullptr);
  EXPECT_EQ(mv.iMvX, 5);
  PredictMv16x8(&cache_, 0, 0, &mv, nullptr);
  EXPECT_EQ(mv.iMvX, 9);
  PredictMv16x8(&cache_, 8, 0, &mv, nullptr);
  EXPECT_EQ(mv.iMvX, 7);

  Set(6, 0, 0, 0);  // left: reference 0 and zero MV
  Set(1, 0, 40, 40);
  PredictSkipMv(&cache_, &mv);
  EXPECT_EQ(mv.iMvX, 0);
  EXPECT_EQ(mv.iMvY, 0);
  Set(6, 0, 2, 2);
  Set(5, 0, 4, 4);
  PredictSkipMv(&cache_, &mv);
  EXPECT_EQ(mv.iMvX, 4);  // median of 2, 40, 4
}

// Whenever the P-skip vector is not forced to zero it is the 16x16 predictor for reference 0:
// random neighbourhoods (references missing, intra, 0 or 1; the top-right missing or not) agree.
TEST(SkipMvPredictionTest, MatchesTheMedianPredictorUnlessForcedToZero) {
  std::mt19937 rng(27);
  std::uniform_int_distribution<int32_t> ref_of(-2, 1);
  std::uniform_int_distribution<int32_t> component(-3, 3);
  int32_t predicted = 0;
  for (int32_t trial = 0; trial < 4000; ++trial) {
    SMbCache cache;
    for (const int32_t g : {0, 1, 5, 6}) {
      cache.iRefIndexCache[g] = static_cast<int8_t>(ref_of(rng));
      cache.sMvCache[g] = {static_cast<int16_t>(component(rng)),
                           static_cast<int16_t>(component(rng))};
    }
    auto zero_with_ref0 = [&](int32_t g) {
      return cache.iRefIndexCache[g] == 0 && cache.sMvCache[g].iMvX == 0 &&
             cache.sMvCache[g].iMvY == 0;
    };
    const bool forced_zero = cache.iRefIndexCache[6] == kRefNotAvailable ||
                             cache.iRefIndexCache[1] == kRefNotAvailable || zero_with_ref0(6) ||
                             zero_with_ref0(1);
    SMVUnitXY expected = {0, 0};
    if (!forced_zero) {
      PredictMv(&cache, 0, 4, 0, &expected, nullptr);
      ++predicted;
    }
    SMVUnitXY mv = {99, 99};
    PredictSkipMv(&cache, &mv);
    ASSERT_EQ(mv.iMvX, expected.iMvX) << "trial " << trial;
    ASSERT_EQ(mv.iMvY, expected.iMvY) << "trial " << trial;
  }
  EXPECT_GT(predicted, 1000);  // the comparison covered the predictor, not only the zero rule
}

TEST_F(MvPredictionTest, WriteBackCoversThePartition) {
  SMVUnitXY mvs[16] = {};
  int8_t refs[4] = {};
  SMB mb;
  mb.sMv = mvs;
  mb.pRefIndex = refs;
  const SMVUnitXY mv = {6, -2};
  UpdateMotion8x16(&cache_, &mb, 4, 1, mv);  // right half
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mvs[i].iMvX, (i & 3) >= 2 ? 6 : 0) << i;
  EXPECT_EQ(refs[0], 0);
  EXPECT_EQ(refs[1], 1);
  EXPECT_EQ(refs[3], 1);
  EXPECT_EQ(cache_.iRefIndexCache[9], 1);
  EXPECT_EQ(cache_.iRefIndexCache[28], 1);
  EXPECT_EQ(cache_.iRefIndexCache[8], kRefNotAvailable);

  CacheMotion4x8(&cache_, 12, 2, mv);  // quadrant 3, left column
  EXPECT_EQ(cache_.iRefIndexCache[21], 2);
  EXPECT_EQ(cache_.iRefIndexCache[27], 2);
  EXPECT_EQ(cache_.iRefIndexCache[22], 1);
  EXPECT_EQ(refs[3], 1);  // the MB record is left alone
}

// Every partition shape at every start block it can take writes exactly its rectangle: the MB's
// raster MVs, the references of the quadrants it overlaps and the cache grid entries, nothing
// else (the cache-only writers leave the MB record alone).
TEST(MotionWriteBackTest, EveryShapeWritesExactlyItsRectangle) {
  using Writer = void (*)(SMbCache*, SMB*, int32_t, int8_t, SMVUnitXY);
  using CacheWriter = void (*)(SMbCache*, int32_t, int8_t, SMVUnitXY);
  const std::vector<int32_t> kEveryBlock = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const struct {
    Writer update;
    CacheWriter cache_only;  // null for 16x16, which has none
    int32_t width;           // pixels
    int32_t height;
    std::vector<int32_t> starts;  // scan blocks
  } kShapes[] = {
      {UpdateMotion16x16, nullptr, 16, 16, {0}},
      {UpdateMotion16x8, CacheMotion16x8, 16, 8, {0, 8}},
      {UpdateMotion8x16, CacheMotion8x16, 8, 16, {0, 4}},
      {UpdateMotion8x8, CacheMotion8x8, 8, 8, {0, 4, 8, 12}},
      {UpdateMotion8x4, CacheMotion8x4, 8, 4, {0, 2, 4, 6, 8, 10, 12, 14}},
      {UpdateMotion4x8, CacheMotion4x8, 4, 8, {0, 1, 4, 5, 8, 9, 12, 13}},
      {UpdateMotion4x4, CacheMotion4x4, 4, 4, kEveryBlock},
  };
  const SMVUnitXY kOld = {-77, 55};
  const SMVUnitXY kNew = {13, -9};
  constexpr int8_t kOldRef = 5;
  constexpr int8_t kNewRef = 2;
  for (const auto& shape : kShapes) {
    for (const int32_t start : shape.starts) {
      for (const bool with_mb : {true, false}) {
        if (!with_mb && shape.cache_only == nullptr) continue;
        SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " at block "
                                        << start << (with_mb ? "" : ", cache only"));
        // Pixel position of the scan block: 8x8 quadrant, then 4x4 inside it.
        const int32_t px = ((start >> 2) & 1) * 8 + (start & 1) * 4;
        const int32_t py = (start >> 3) * 8 + ((start >> 1) & 1) * 4;
        auto inside = [&](int32_t x4, int32_t y4) {
          return 4 * x4 >= px && 4 * x4 < px + shape.width && 4 * y4 >= py &&
                 4 * y4 < py + shape.height;
        };
        SMbCache cache;
        for (SMVUnitXY& m : cache.sMvCache) m = kOld;
        for (int8_t& r : cache.iRefIndexCache) r = kOldRef;
        SMVUnitXY mvs[16];
        int8_t refs[4];
        for (SMVUnitXY& m : mvs) m = kOld;
        for (int8_t& r : refs) r = kOldRef;
        SMB mb;
        mb.sMv = mvs;
        mb.pRefIndex = refs;
        if (with_mb) {
          shape.update(&cache, &mb, start, kNewRef, kNew);
        } else {
          shape.cache_only(&cache, start, kNewRef, kNew);
        }
        for (int32_t g = 0; g < kMotionCacheSize; ++g) {
          const int32_t x4 = g % 6 - 1;
          const int32_t y4 = g / 6 - 1;
          const bool written = x4 >= 0 && x4 < 4 && y4 >= 0 && inside(x4, y4);
          EXPECT_EQ(cache.sMvCache[g].iMvX, written ? kNew.iMvX : kOld.iMvX) << "grid " << g;
          EXPECT_EQ(cache.sMvCache[g].iMvY, written ? kNew.iMvY : kOld.iMvY) << "grid " << g;
          EXPECT_EQ(cache.iRefIndexCache[g], written ? kNewRef : kOldRef) << "grid " << g;
        }
        for (int32_t i = 0; i < 16; ++i) {
          const bool written = with_mb && inside(i & 3, i >> 2);
          EXPECT_EQ(mvs[i].iMvX, written ? kNew.iMvX : kOld.iMvX) << "raster " << i;
          EXPECT_EQ(mvs[i].iMvY, written ? kNew.iMvY : kOld.iMvY) << "raster " << i;
        }
        for (int32_t q = 0; q < 4; ++q) {
          const int32_t qx = (q & 1) * 8;
          const int32_t qy = (q >> 1) * 8;
          const bool overlaps =
              qx < px + shape.width && px < qx + 8 && qy < py + shape.height && py < qy + 8;
          EXPECT_EQ(refs[q], with_mb && overlaps ? kNewRef : kOldRef) << "quadrant " << q;
        }
      }
    }
  }
}

TEST(SplitLevelsTest, DealsLevelsIntoFourBlocks) {
  int16_t levels[64] = {};
  levels[0] = 5;   // block 0, index 0
  levels[6] = -3;  // block 2, index 1
  int16_t blocks[64];
  int8_t flags[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  SplitLevels8x8ForCavlc(blocks, levels, flags);
  EXPECT_EQ(blocks[0], 5);
  EXPECT_EQ(blocks[32 + 1], -3);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 0);
  EXPECT_EQ(flags[4], 1);
  EXPECT_EQ(flags[5], 0);
  EXPECT_EQ(flags[2], 9);
}

}  // namespace
}  // namespace PikeEnc

namespace PikeEnc {
namespace {

// A random reference with its half-pel planes; the source is the reference's horizontal
// half-pel plane at the block, so the true vector is (2, 0) in quarter pixels.
class SubPelRefineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSampleCostFunctions(&funcs_, 0);
    PikeCommon::InitMcFunc(&funcs_.sMcFuncs, 0);
    funcs_.pfMdRefineCostTable = funcs_.pfSatd;
    ref_.FillRandom(21);
    int16_t scratch[64];
    funcs_.sMcFuncs.FramePlaneFilter(hor_.origin(), ver_.origin(), ctr_.origin(), ref_.origin(),
                                     ref_.stride(), 32, 32, scratch);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) src_[16 * y + x] = *hor_.at(8 + x, 8 + y);

    param_.iSubPelRefine = 4;
    record_.pCodingParam = &param_;
    record_.pMvdCostRow = zero_costs_ + 64;
    record_.uiBlockType = BLOCK_16x16;
    record_.pSrcBlock = src_;
    record_.pRefColocated = ref_.at(8, 8);
    record_.pRefPlanes[0] = ref_.at(8, 8);
    record_.pRefPlanes[1] = hor_.at(8, 8);
    record_.pRefPlanes[2] = ver_.at(8, 8);
    record_.pRefPlanes[3] = ctr_.at(8, 8);
    record_.uiBestCost = funcs_.pfSad[BLOCK_16x16](src_, 16, ref_.at(8, 8), ref_.stride());
    slice_.sSearchWindowMin = {-8, -8};
    slice_.sSearchWindowMax = {8, 8};
  }

  SPikeFuncPtrList funcs_ = {};
  PikeCommon::TestPlane ref_{32, 32, 16}, hor_{32, 32, 16}, ver_{32, 32, 16}, ctr_{32, 32, 16};
  uint8_t src_[256] = {};
  int16_t zero_costs_[129] = {};
  SPikeSvcCodingParam param_;
  SMotionSearchRecord record_;
  SSlice slice_;
};

TEST_F(SubPelRefineTest, HalfPelStepFindsTheShiftedBlock) {
  RefineSubPelExtended(&slice_, &funcs_, &record_, 16, ref_.stride(), 1, 2, false);
  EXPECT_EQ(record_.sMvBest.iMvX, 2);
  EXPECT_EQ(record_.sMvBest.iMvY, 0);
  EXPECT_EQ(record_.uiFinalCost, 0u);
  EXPECT_EQ(record_.uiSadPredOrSatd, 0u);
  EXPECT_EQ(record_.pRefBest, ref_.at(8, 8));
}

TEST_F(SubPelRefineTest, ClampedPredictorIsTriedFirstAtLowRefinement) {
  param_.iSubPelRefine = 2;
  slice_.sSearchWindowMax = {1, 1};
  record_.sMvPred = {40, 0};  // clamped to (4, 0), one half-pel step right of the answer
  record_.sMvBest = {-20, 0};
  record_.uiBestCost = 100000;
  RefineSubPelExtended(&slice_, &funcs_, &record_, 16, ref_.stride(), 1, 0, false);
  EXPECT_EQ(record_.sMvBest.iMvX, 2);
  EXPECT_EQ(record_.sMvBest.iMvY, 0);
  EXPECT_EQ(record_.uiFinalCost, 0u);

  param_.iSubPelRefine = 3;  // above 2 the predictor is not tried
  record_.sMvBest = {-20, 0};
  RefineSubPelExtended(&slice_, &funcs_, &record_, 16, ref_.stride(), 1, 0, false);
  // One half-pel step from the start, nowhere near the predictor.
  EXPECT_LE(std::abs(record_.sMvBest.iMvX + 20) + std::abs(record_.sMvBest.iMvY), 2);
}

TEST_F(SubPelRefineTest, WithoutIterationsOnlyTheResultFieldsAreSet) {
  int16_t costs[129];
  for (int i = 0; i < 129; ++i) costs[i] = static_cast<int16_t>(std::abs(i - 64));
  record_.pMvdCostRow = costs + 64;
  record_.sMvBest = {9, -6};  // full-pel part (2, -2)
  record_.uiFinalCost = 500;
  RefineSubPelExtended(&slice_, &funcs_, &record_, 16, ref_.stride(), 0, 0, true);
  EXPECT_EQ(record_.sMvBest.iMvX, 9);
  EXPECT_EQ(record_.sMvBest.iMvY, -6);
  EXPECT_EQ(record_.uiFinalCost, 500u);
  EXPECT_EQ(record_.uiSadPredOrSatd, 500u - 9 - 6);
  EXPECT_EQ(record_.pRefBest, ref_.at(10, 6));
}

// The plain refinement's context and working half-sample planes.
class PlainRefineTest : public SubPelRefineTest {
 protected:
  void SetUp() override {
    SubPelRefineTest::SetUp();
    ctx_.pFuncList = &funcs_;
    ctx_.pSvcParam = &param_;
    SetupTransformFuncs(&funcs_, 0);
    cache_.pBufferInterPredMe = working_.data();
    SetRefinePlanes(planes_, &cache_, 0);
  }

  SPikeEncoderContext ctx_;
  std::vector<uint8_t> working_ = std::vector<uint8_t>(4 * kRefinePlaneSize);
  SMbCache cache_;
  uint8_t* planes_[4] = {};
};

// The plain refinement finds the same vector and prediction whether it reads the reference's
// half-pel planes or interpolates the block into the working planes.
TEST_F(PlainRefineTest, PlainRefinementWithAndWithoutReferencePlanes) {
  EXPECT_EQ(planes_[1], working_.data() + kRefinePlaneSize + kRefinePlaneStride + 1);

  uint8_t with_planes[256], without_planes[256];
  RefineSubPelPlain(&ctx_, with_planes, 16, &record_, planes_, 16, 16, 16, ref_.stride(), false);
  EXPECT_EQ(record_.sMvBest.iMvX, 2);
  EXPECT_EQ(record_.sMvBest.iMvY, 0);
  EXPECT_EQ(record_.uiFinalCost, 0u);
  EXPECT_EQ(memcmp(with_planes, src_, 256), 0);

  record_.sMvBest = {0, 0};
  for (const uint8_t*& plane : record_.pRefPlanes) plane = nullptr;
  RefineSubPelPlain(&ctx_, without_planes, 16, &record_, planes_, 16, 16, 16, ref_.stride(), false);
  EXPECT_EQ(record_.sMvBest.iMvX, 2);
  EXPECT_EQ(record_.uiFinalCost, 0u);
  EXPECT_EQ(memcmp(without_planes, src_, 256), 0);

  // Any source: both ways give the same vector, cost and prediction.
  std::mt19937 random(5);
  for (uint8_t& v : src_) v = static_cast<uint8_t>(random());
  for (int i = 0; i < 4; ++i) {
    record_.pRefPlanes[i] = (i == 0 ? ref_ : i == 1 ? hor_ : i == 2 ? ver_ : ctr_).at(8, 8);
  }
  record_.sMvBest = {4, -4};
  RefineSubPelPlain(&ctx_, with_planes, 16, &record_, planes_, 16, 16, 16, ref_.stride(), false);
  const SMVUnitXY mv = record_.sMvBest;
  const uint32_t cost = record_.uiFinalCost;
  for (const uint8_t*& plane : record_.pRefPlanes) plane = nullptr;
  record_.sMvBest = {4, -4};
  RefineSubPelPlain(&ctx_, without_planes, 16, &record_, planes_, 16, 16, 16, ref_.stride(), false);
  EXPECT_EQ(record_.sMvBest.iMvX, mv.iMvX);
  EXPECT_EQ(record_.sMvBest.iMvY, mv.iMvY);
  EXPECT_EQ(record_.uiFinalCost, cost);
  EXPECT_EQ(memcmp(with_planes, without_planes, 256), 0);

  // A block copied from the current picture keeps its integer vector.
  param_.bEnableIBC = true;
  record_.bRefIsCurrent = true;
  record_.sMvBest = {0, 0};
  RefineSubPelPlain(&ctx_, without_planes, 16, &record_, planes_, 16, 16, 16, ref_.stride(), false);
  EXPECT_EQ(record_.sMvBest.iMvX, 0);
  EXPECT_EQ(memcmp(without_planes, ref_.at(8, 8), 16), 0);
}

// Interpolating the working planes only where the positions tried read them: for every block
// shape and for starts on and off the whole-sample grid, the vector, cost and prediction equal
// those from the reference's own planes whatever the working planes held before.
TEST_F(PlainRefineTest, PlainRefinementReadsOnlyInterpolatedSamples) {
  const struct {
    int32_t type, width, height;
  } kShapes[] = {{BLOCK_16x16, 16, 16}, {BLOCK_16x8, 16, 8}, {BLOCK_8x16, 8, 16},
                 {BLOCK_8x8, 8, 8},     {BLOCK_8x4, 8, 4},   {BLOCK_4x4, 4, 4}};
  const SMVUnitXY kStarts[] = {{0, 0}, {4, -4}, {-8, 4}, {9, -6}, {-3, 5}, {2, 2}, {7, -1}};
  std::mt19937 random(11);
  const uint8_t* const reference_planes[4] = {ref_.at(8, 8), hor_.at(8, 8), ver_.at(8, 8),
                                              ctr_.at(8, 8)};
  for (const auto& shape : kShapes) {
    for (const SMVUnitXY start : kStarts) {
      for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(::testing::Message() << "type " << shape.type << " start " << start.iMvX << ","
                                          << start.iMvY << " trial " << trial);
        // A source near some sub-sample shift of the reference, so the search moves.
        const int32_t shift = static_cast<int32_t>(random() % 3);
        PikeCommon::TestPlane& near = shift == 0 ? hor_ : (shift == 1 ? ver_ : ctr_);
        for (int y = 0; y < 16; ++y) {
          for (int x = 0; x < 16; ++x) {
            src_[16 * y + x] = static_cast<uint8_t>(*near.at(8 + x, 8 + y) + random() % 5);
          }
        }
        record_.uiBlockType = static_cast<uint8_t>(shape.type);
        for (int i = 0; i < 4; ++i) record_.pRefPlanes[i] = reference_planes[i];
        record_.sMvBest = start;
        uint8_t want[256] = {};
        RefineSubPelPlain(&ctx_, want, 16, &record_, planes_, shape.width, shape.height, 16,
                          ref_.stride(), false);
        const SMVUnitXY mv = record_.sMvBest;
        const uint32_t cost = record_.uiFinalCost;
        for (const uint8_t fill : {0x00, 0xFF}) {
          std::fill(working_.begin(), working_.end(), fill);
          for (const uint8_t*& plane : record_.pRefPlanes) plane = nullptr;
          record_.sMvBest = start;
          uint8_t got[256] = {};
          RefineSubPelPlain(&ctx_, got, 16, &record_, planes_, shape.width, shape.height, 16,
                            ref_.stride(), false);
          ASSERT_EQ(record_.sMvBest.iMvX, mv.iMvX);
          ASSERT_EQ(record_.sMvBest.iMvY, mv.iMvY);
          ASSERT_EQ(record_.uiFinalCost, cost);
          ASSERT_EQ(memcmp(got, want, sizeof(got)), 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace PikeEnc
