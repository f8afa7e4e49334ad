#include "codec/h264/encoder/motion_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/motion_search_record.h"

namespace PikeEnc {
namespace {

// Synthetic kernels: every call makes the probed positions a little cheaper than the last, or
// costs everything alike, so the searches' step limits and tie rules show without pictures.
struct Probe {
  int calls3 = 0;
  int calls4 = 0;
  int diamond_calls = 0;
  bool improving = true;
  uint32_t next = 100000;
  const uint32_t* fixed = nullptr;  // when set, the diamond's four SADs...
  bool fixed_once = false;           // ...at the first centre only (beyond it all cost 2^30)
};
Probe g_probe;

void DiamondFour(const uint8_t*, int32_t, const uint8_t*, int32_t, uint32_t out[4]) {
  ++g_probe.diamond_calls;
  if (g_probe.fixed != nullptr) {
    const bool first = g_probe.diamond_calls == 1 || !g_probe.fixed_once;
    for (int i = 0; i < 4; ++i) out[i] = first ? g_probe.fixed[i] : 1u << 30;
    return;
  }
  for (int i = 0; i < 4; ++i) out[i] = g_probe.improving ? 1u << 30 : 1000;
  if (g_probe.improving) out[2] = --g_probe.next;  // left is always cheaper
}
void HexThree(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, intptr_t,
              uint32_t out[4]) {
  ++g_probe.calls3;
  for (int i = 0; i < 4; ++i) out[i] = g_probe.improving ? --g_probe.next : 1u << 30;
}
void SquareFour(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                intptr_t, uint32_t out[4]) {
  ++g_probe.calls4;
  for (int i = 0; i < 4; ++i) out[i] = 1u << 30;
}

class SearchFixture : public testing::Test {
 protected:
  void SetUp() override {
    g_probe = Probe();
    funcs_ = std::make_unique<SPikeFuncPtrList>();
    *funcs_ = SPikeFuncPtrList();
    funcs_->pfSadFour[BLOCK_16x16] = DiamondFour;
    funcs_->pfSadX3[BLOCK_16x16] = HexThree;
    funcs_->pfSadX4[BLOCK_16x16] = SquareFour;
    slice_ = std::make_unique<SSlice>();
    slice_->sSearchWindowMin = {-200, -200};
    slice_->sSearchWindowMax = {200, 200};
    costs_.assign(4001, 0);  // MV costs all zero
    picture_.assign(600 * 600, 0);
    record_.pMvdCostRow = costs_.data() + 2000;
    record_.uiBlockType = BLOCK_16x16;
    record_.pSrcBlock = picture_.data();
    record_.pSrcCopy16 = picture_.data();
    record_.pRefColocated = picture_.data() + 300 * 600 + 300;
    record_.pRefBest = record_.pRefColocated;
    record_.uiBestCost = 1u << 31;
  }

  std::unique_ptr<SPikeFuncPtrList> funcs_;
  std::unique_ptr<SSlice> slice_;
  std::vector<int16_t> costs_;
  std::vector<uint8_t> picture_;
  SMotionSearchRecord record_;
};

TEST_F(SearchFixture, DiamondStopsAfterSixteenSteps) {
  SmallDiamondSearch(funcs_.get(), &record_, slice_.get(), 600, 600);
  EXPECT_EQ(16, g_probe.diamond_calls);
  EXPECT_EQ(-16, record_.sMvBest.iMvX);
  EXPECT_EQ(0, record_.sMvBest.iMvY);
  EXPECT_EQ(record_.pRefColocated - 16, record_.pRefBest);
  EXPECT_EQ(record_.uiBestCost, record_.uiFinalCost);
}

TEST_F(SearchFixture, DiamondAndHexagonKeepTheCentreOnEqualCosts) {
  g_probe.improving = false;
  record_.uiBestCost = 1000;  // what every neighbour costs
  SmallDiamondSearch(funcs_.get(), &record_, slice_.get(), 600, 600);
  EXPECT_EQ(1, g_probe.diamond_calls);
  EXPECT_EQ(0, record_.sMvBest.iMvX);
  record_.uiBestCost = 1u << 30;
  HexagonSquareSearch(funcs_.get(), &record_, slice_.get(), 600, 600);
  EXPECT_EQ(2, g_probe.calls3);  // the first ring only
  EXPECT_EQ(2, g_probe.calls4);  // then the square
  EXPECT_EQ(0, record_.sMvBest.iMvX);
  EXPECT_EQ(0, record_.sMvBest.iMvY);
  EXPECT_EQ(record_.pRefColocated, record_.pRefBest);
}

// Steps chosen by SAD plus MV cost (|v| quarter-pels from the predictor per component): the
// cheapest neighbour wins, the first in up, down, left, right order among equal costs, and the
// walk stops where no neighbour is strictly cheaper.
TEST_F(SearchFixture, DiamondStepsFollowSadPlusMvCost) {
  for (int v = 0; v < static_cast<int>(costs_.size()); ++v) costs_[v] = std::abs(v - 2000);
  struct Case {
    uint32_t sads[4];
    bool once;  // a single step: beyond the first centre every SAD is 2^30
    SMVUnitXY pred;
    int16_t x, y;
    int calls;
  } const cases[] = {
      {{1000, 1000, 1000, 1000}, false, {0, 0}, 0, 0, 1},    // the centre: 4 below any step
      {{990, 990, 990, 990}, true, {0, 0}, 0, -1, 2},        // a four-way tie: up
      {{1000, 900, 900, 1000}, true, {0, 0}, 0, 1, 2},       // down and left tie: down
      {{1000, 1000, 900, 890}, true, {0, 0}, 1, 0, 2},       // right
      {{1000, 1000, 1000, 1000}, false, {-8, 0}, -2, 0, 3},  // flat SADs: the MV cost pulls
      {{1000, 1000, 1000, 1000}, false, {0, 12}, 0, 3, 4},   // to the predictor
  };
  for (const Case& c : cases) {
    g_probe = Probe();
    g_probe.fixed = c.sads;
    g_probe.fixed_once = c.once;
    record_.sMvPred = c.pred;
    record_.sMvBest = {0, 0};
    record_.pRefBest = record_.pRefColocated;
    record_.uiBestCost = 1000 + std::abs(c.pred.iMvX) + std::abs(c.pred.iMvY);
    SCOPED_TRACE(testing::Message() << "case " << &c - cases);
    SmallDiamondSearch(funcs_.get(), &record_, slice_.get(), 600, 600);
    EXPECT_EQ(c.x, record_.sMvBest.iMvX);
    EXPECT_EQ(c.y, record_.sMvBest.iMvY);
    EXPECT_EQ(c.calls, g_probe.diamond_calls);
    EXPECT_EQ(record_.pRefColocated + c.y * 600 + c.x, record_.pRefBest);
  }
}

TEST_F(SearchFixture, DiamondEndsOutsideTheWindow) {
  slice_->sSearchWindowMin = {-3, -3};
  SmallDiamondSearch(funcs_.get(), &record_, slice_.get(), 600, 600);
  // The step to -4 is taken; the next iteration sees the centre outside and stops.
  EXPECT_EQ(4, g_probe.diamond_calls);
  EXPECT_EQ(-4, record_.sMvBest.iMvX);
}

TEST_F(SearchFixture, HexagonStopsAfterFifteenSteps) {
  HexagonSquareSearch(funcs_.get(), &record_, slice_.get(), 600, 600);
  EXPECT_EQ(2 + 15, g_probe.calls3);
  EXPECT_EQ(2, g_probe.calls4);
}

TEST_F(SearchFixture, HexagonLooksAheadAtMostFiveTimesInARow) {
  // The first ring improves, then nothing does: five probes move on, the sixth ends the search.
  g_probe.improving = true;
  record_.uiBestCost = 1u << 31;
  funcs_->pfSadX3[BLOCK_16x16] = [](const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*,
                                    intptr_t, uint32_t out[4]) {
    ++g_probe.calls3;
    for (int i = 0; i < 4; ++i) out[i] = g_probe.calls3 <= 2 ? 500u + i : 1u << 30;
  };
  HexagonSquareSearch(funcs_.get(), &record_, slice_.get(), 600, 600);
  EXPECT_EQ(2 + 6, g_probe.calls3);
  // The winner of the ring (its first point, cost 500) stays the result.
  EXPECT_EQ(-2, record_.sMvBest.iMvX);
  EXPECT_EQ(0, record_.sMvBest.iMvY);
  EXPECT_EQ(500u, record_.uiBestCost);
}

TEST(MotionSearchSetupTest, CameraTableHasNoScreenMembers) {
  SPikeFuncPtrList funcs = SPikeFuncPtrList();
  SetupMotionSearchFuncs(&funcs, PikeCommon::kCpuSse2 | PikeCommon::kCpuSse41, false);
  EXPECT_EQ(nullptr, funcs.pfSumOf8x8BlockOfFrame);
  EXPECT_EQ(nullptr, funcs.pfSumOf16x16BlockOfFrame);
  EXPECT_EQ(nullptr, funcs.pfSumOf8x8SingleBlock);
  EXPECT_EQ(nullptr, funcs.pfSumOf16x16SingleBlock);
  EXPECT_EQ(nullptr, funcs.pfInitializeHashforFeature);
  EXPECT_EQ(nullptr, funcs.pfLineSearchA);
  EXPECT_EQ(nullptr, funcs.pfLineSearchB);
  EXPECT_EQ(nullptr, funcs.pfSadRow16Sse41);
  ASSERT_NE(nullptr, funcs.pfBlockSearchFrameUpdate);
  ASSERT_NE(nullptr, funcs.pfTryCandidateMv);
  SMotionSearchRecord record;
  record.sMvScroll = {3, 0};
  record.uiBestCost = 1u << 30;
  int32_t cost = -1;
  EXPECT_FALSE(funcs.pfTryCandidateMv(nullptr, &record, 0, 0xFFFFFFFF, 16, 16, &cost));
  EXPECT_EQ(-1, cost);
}

}  // namespace
}  // namespace PikeEnc
