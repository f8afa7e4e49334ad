/*
 * Checks how a picture's macroblocks are divided into slices: the MB-to-slice map, the ranges and
 * neighbour flags that go with it, the moving of boundaries, and the helpers that correct slice
 * arguments beforehand. The fixture tests first build a segment with `Build`, then read it back
 * through `Map`, `first_` and `count_`. Ranges are filled by a separate `SetSliceMbRanges` call,
 * which the neighbour and adjustment tests make before they go on. The helper tests need no layer
 * and work on plain arguments.
 */
#include "codec/h264/encoder/slice_segment.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/mb_cache.h"

namespace PikeEnc {
namespace {

// A layer of w x h MBs with range arrays for every possible slice.
class SliceSegmentTest : public ::testing::Test {
 protected:
  // The body runs while `layer_` and `ma_` still exist, so the segment goes back to the allocator
  // it came from and the count must then be 0. A block lost in a rebuild during the test shows up
  // here.
  ~SliceSegmentTest() override {
    UninitSliceSegment(&layer_.sSliceEncCtx, &ma_);
    EXPECT_EQ(0u, ma_.PikeGetMemoryUsage());
  }

  // The range arrays belong to the fixture, so tests can read `first_` and `count_` directly.
  // Width and height are stored in the layer before the call, so a refused build changes them
  // although the segment stays as it was.
  int32_t Build(int32_t w, int32_t h, const SSliceSetting& arg) {
    layer_.iMbWidth = static_cast<int16_t>(w);
    layer_.iMbHeight = static_cast<int16_t>(h);
    layer_.pFirstMbIdxOfSlice = first_;
    layer_.pCountMbNumInSlice = count_;
    return InitSlicePEncCtx(&layer_, &ma_, w, h, &arg);
  }

  std::vector<uint16_t> Map() const {
    const SSliceSegment& s = layer_.sSliceEncCtx;
    return std::vector<uint16_t>(s.pOverallMbMap, s.pOverallMbMap + s.iMbNumInFrame);
  }

  PikeCommon::CMemoryAlign ma_{16};
  SDqLayer layer_;
  int32_t first_[MAX_SLICES_NUM] = {};
  int32_t count_[MAX_SLICES_NUM] = {};
};

// `num` of 0 takes the slice number from the list's length; another value lets a test ask for more
// slices than it gives counts for.
SSliceSetting Arg(uint32_t mode, std::vector<uint32_t> counts, uint32_t num = 0) {
  SSliceSetting arg;
  arg.uiSliceMode = mode;
  arg.uiSliceNum = num ? num : static_cast<uint32_t>(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) arg.uiSliceMbNum[i] = counts[i];
  return arg;
}

TEST_F(SliceSegmentTest, SingleMbPictureHasOneSlice) {
  ASSERT_EQ(0, Build(1, 1, Arg(SM_SINGLE_SLICE, {})));
  EXPECT_EQ(1, GetCurrentSliceNum(&layer_));
  EXPECT_EQ(-1, GetNextMbInSlice(&layer_, 0));
  EXPECT_EQ(0, GetMbSliceIdc(&layer_.sSliceEncCtx, 0));
  EXPECT_EQ(kInvalidSliceIdc, GetMbSliceIdc(&layer_.sSliceEncCtx, 1));
  EXPECT_EQ(kInvalidSliceIdc, GetMbSliceIdc(nullptr, 0));
}

TEST_F(SliceSegmentTest, RasterCountsBuildMapRangesAndNextMb) {
  // 11 x 9 = 99 MBs; counts 40, 40, 19.
  const SSliceSetting arg = Arg(SM_RASTER_SLICE, {40, 40, 19});
  ASSERT_EQ(0, Build(11, 9, arg));
  EXPECT_EQ(3, GetCurrentSliceNum(&layer_));
  EXPECT_EQ(1200u, layer_.sSliceEncCtx.uiSliceSizeConstraint);
  std::vector<uint16_t> map = Map();
  EXPECT_EQ(0, map[39]);
  EXPECT_EQ(1, map[40]);
  EXPECT_EQ(2, map[98]);
  EXPECT_EQ(-1, GetNextMbInSlice(&layer_, 39));
  EXPECT_EQ(41, GetNextMbInSlice(&layer_, 40));
  EXPECT_EQ(-1, GetNextMbInSlice(&layer_, 98));
  ASSERT_EQ(0, SetSliceMbRanges(&layer_, &arg, 3));
  EXPECT_EQ((std::vector<int32_t>{0, 40, 80}), std::vector<int32_t>(first_, first_ + 3));
  EXPECT_EQ((std::vector<int32_t>{40, 40, 19}), std::vector<int32_t>(count_, count_ + 3));
  // A fourth range would start at MB 99.
  EXPECT_EQ(kSliceRangeBeyondPicture, SetSliceMbRanges(&layer_, &arg, 4));
}

TEST_F(SliceSegmentTest, RowSlicesAndZeroCounts) {
  // A first count of 0 in raster mode asks for one slice per MB row: with 4 MBs per row, slice 2
  // starts at 2 * 4 = 8.
  const SSliceSetting rows = Arg(SM_RASTER_SLICE, {0}, 3);
  ASSERT_EQ(0, Build(4, 3, rows));
  EXPECT_EQ((std::vector<uint16_t>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}), Map());
  ASSERT_EQ(0, SetSliceMbRanges(&layer_, &rows, 3));
  EXPECT_EQ(8, first_[2]);
  EXPECT_EQ(4, count_[2]);

  // Mode 1: a count of 0 marks one MB that the next slice takes over.
  ASSERT_EQ(0, Build(4, 2, Arg(SM_FIXEDSLCNUM_SLICE, {3, 0, 5})));
  // Slice 0 takes MBs 0..2 and slice 1 marks MB 3, but slice 2 also starts at MB 3 and overwrites
  // the mark, so index 1 is absent from the map.
  EXPECT_EQ((std::vector<uint16_t>{0, 0, 0, 2, 2, 2, 2, 2}), Map());
}

TEST_F(SliceSegmentTest, SizeLimitedModeStartsAsOneSliceOf35) {
  SSliceSetting arg = Arg(SM_SIZELIMITED_SLICE, {});
  arg.uiSliceSizeConstraint = 1000;
  ASSERT_EQ(0, Build(5, 4, arg));
  EXPECT_EQ(35, GetCurrentSliceNum(&layer_));
  EXPECT_EQ(1000u, layer_.sSliceEncCtx.uiSliceSizeConstraint);
  EXPECT_EQ(std::vector<uint16_t>(20, 0), Map());
  EXPECT_EQ(35, GetInitialSliceNum(&arg));
}

TEST_F(SliceSegmentTest, RefusesBadArgumentsAndKeepsTheSegment) {
  ASSERT_EQ(0, Build(4, 4, Arg(SM_FIXEDSLCNUM_SLICE, {8, 8})));
  const std::vector<uint16_t> before = Map();
  SSliceSetting limited = Arg(SM_SIZELIMITED_SLICE, {});
  limited.uiSliceSizeConstraint = 0;
  EXPECT_EQ(1, Build(4, 2, limited));
  EXPECT_EQ(1, Build(4, 2, Arg(SM_RASTER_SLICE, {1}, 0xFFFFFFFFu)));
  EXPECT_EQ(1, Build(4, 2, Arg(SM_FIXEDSLCNUM_SLICE, {1}, 36)));
  EXPECT_EQ(1, Build(4, 2, Arg(7, {1})));
  EXPECT_EQ(1, Build(0, 2, Arg(SM_SINGLE_SLICE, {})));
  EXPECT_EQ(1, InitSlicePEncCtx(nullptr, &ma_, 4, 4, &limited));
  // The refused `Build` calls asked for 4 x 2 or 0 x 2 MBs, so equality also shows that the map
  // kept its 16 entries.
  EXPECT_EQ(before, Map());
  EXPECT_EQ(-1, GetInitialSliceNum(nullptr));
  // A mode change at the same size rebuilds the map without leaking the old one (checked by
  // the fixture's usage count).
  ASSERT_EQ(0, Build(4, 4, Arg(SM_SINGLE_SLICE, {})));
  EXPECT_EQ(std::vector<uint16_t>(16, 0), Map());
}

TEST_F(SliceSegmentTest, NeighboursAreAvailableOnlyInsideTheSlice) {
  // 3 x 3 MBs: slice 0 is MBs 0..4, slice 1 MBs 5..8.
  const SSliceSetting arg = Arg(SM_RASTER_SLICE, {5, 4});
  ASSERT_EQ(0, Build(3, 3, arg));
  ASSERT_EQ(0, SetSliceMbRanges(&layer_, &arg, 2));
  std::vector<SMB> mbs(9);
  for (int32_t m = 0; m < 9; ++m) {
    mbs[m].iMbXY = m;
    mbs[m].iMbX = static_cast<int16_t>(m % 3);
    mbs[m].iMbY = static_cast<int16_t>(m / 3);
    // Starting with the bits set shows that the update clears flags as well as setting them.
    mbs[m].uiNeighborAvail = 0xFF;
  }
  UpdateSliceMbNeighbours(&layer_, mbs.data(), 0);
  UpdateSliceMbNeighbours(&layer_, mbs.data(), 1);
  // MB 7 at column 1, row 2 shows the rule: its left neighbour 6 and top-right 5 are in slice 1,
  // while top 4 and top-left 3 belong to slice 0 and stay out.
  const uint8_t expected[9] = {0,
                               LEFT_MB_POS,
                               LEFT_MB_POS,
                               TOP_MB_POS | TOPRIGHT_MB_POS,
                               LEFT_MB_POS | TOP_MB_POS | TOPLEFT_MB_POS | TOPRIGHT_MB_POS,
                               0,  // MB 5 starts slice 1: left and top belong to slice 0
                               0,
                               LEFT_MB_POS | TOPRIGHT_MB_POS,
                               LEFT_MB_POS | TOP_MB_POS};
  for (int32_t m = 0; m < 9; ++m) {
    EXPECT_EQ(expected[m], mbs[m].uiNeighborAvail) << m;
    EXPECT_EQ(m < 5 ? 0 : 1, mbs[m].uiSliceIdc) << m;
  }
}

TEST_F(SliceSegmentTest, AdjustMbMapByCounts) {
  const SSliceSetting arg = Arg(SM_FIXEDSLCNUM_SLICE, {4, 4});
  ASSERT_EQ(0, Build(4, 2, arg));
  ASSERT_EQ(0, SetSliceMbRanges(&layer_, &arg, 2));
  const int32_t same[] = {4, 4};
  // 1 reports that the counts match the present ones and nothing moved; 0 below means that the map
  // and ranges were rewritten.
  EXPECT_EQ(1, AdjustMbMapByCounts(&layer_, same));
  const int32_t moved[] = {6, 2};
  EXPECT_EQ(0, AdjustMbMapByCounts(&layer_, moved));
  EXPECT_EQ((std::vector<uint16_t>{0, 0, 0, 0, 0, 0, 1, 1}), Map());
  EXPECT_EQ(6, first_[1]);
  EXPECT_EQ(2, count_[1]);
  // Counts past the picture stop at its last MB.
  const int32_t too_many[] = {5, 9};
  EXPECT_EQ(0, AdjustMbMapByCounts(&layer_, too_many));
  EXPECT_EQ((std::vector<uint16_t>{0, 0, 0, 0, 0, 1, 1, 1}), Map());
}

TEST(SliceArgumentHelpersTest, EvenAndRasterCounts) {
  SSliceSetting arg = Arg(SM_FIXEDSLCNUM_SLICE, {}, 4);
  // 99 / 4 gives 24 per slice and the last one takes the rest, 99 - 3 * 24 = 27.
  EXPECT_TRUE(SetSliceMbNumEvenly(99, &arg));
  EXPECT_EQ((std::vector<uint32_t>{24, 24, 24, 27}),
            std::vector<uint32_t>(arg.uiSliceMbNum, arg.uiSliceMbNum + 4));
  arg.uiSliceNum = 5;
  EXPECT_FALSE(SetSliceMbNumEvenly(3, &arg));
  arg.uiSliceNum = 0;
  EXPECT_FALSE(SetSliceMbNumEvenly(99, &arg));

  // Of 99 MBs, 40 + 40 leave 19, so the third count is cut; 30 + 30 leave 39, which become an
  // added slice; 35 slices of one MB leave 64 uncovered and are refused.
  struct Case {
    std::vector<uint32_t> in;
    bool ok;
    std::vector<uint32_t> out;
  } cases[] = {
      {{40, 40, 40}, true, {40, 40, 19}},
      {{30, 30}, true, {30, 30, 39}},
      {{99}, true, {99}},
      {std::vector<uint32_t>(35, 1), false, {}},
  };
  for (const Case& c : cases) {
    SSliceSetting a = Arg(SM_RASTER_SLICE, c.in);
    EXPECT_EQ(c.ok, CheckRasterSliceMbNum(99, &a));
    if (!c.ok) continue;
    EXPECT_EQ(c.out.size(), a.uiSliceNum);
    EXPECT_EQ(c.out, std::vector<uint32_t>(a.uiSliceMbNum, a.uiSliceMbNum + a.uiSliceNum));
  }
  SSliceSetting fill = Arg(SM_FIXEDSLCNUM_SLICE, {}, 3);
  EXPECT_TRUE(FillSliceMbNum(7, &fill));
  EXPECT_EQ(7u, fill.uiSliceMbNum[2]);
  EXPECT_EQ(0u, fill.uiSliceMbNum[3]);
}

TEST(SliceArgumentHelpersTest, RateControlUnits) {
  // 22 x 18 MBs (352x288): unit 44 MBs, 396 MBs hold 9 units.
  uint32_t n = 8;
  // True means that the number could stay; false goes with a lowered `n`, as the next two calls
  // show.
  EXPECT_TRUE(LimitFixedSliceNumForRc(22, 18, &n));
  EXPECT_EQ(8u, n);
  n = 12;
  EXPECT_FALSE(LimitFixedSliceNumForRc(22, 18, &n));
  EXPECT_EQ(8u, n);  // 12 -> 10 -> 8
  n = 2;
  EXPECT_FALSE(LimitFixedSliceNumForRc(22, 1, &n));
  EXPECT_EQ(1u, n);

  SSliceSetting arg = Arg(SM_FIXEDSLCNUM_SLICE, {}, 4);
  EXPECT_TRUE(SetSliceMbNumByRows(22, 18, &arg));
  // 396 / 4 = 99 MBs: 2.25 units round to 2 (88 MBs); the last takes the rest.
  EXPECT_EQ((std::vector<uint32_t>{88, 88, 88, 132}),
            std::vector<uint32_t>(arg.uiSliceMbNum, arg.uiSliceMbNum + 4));
  // 80 x 45 MBs (1280x720): unit 320 MBs, 450 MBs per slice round to one unit.
  SSliceSetting wide = Arg(SM_FIXEDSLCNUM_SLICE, {}, 8);
  EXPECT_TRUE(SetSliceMbNumByRows(80, 45, &wide));
  EXPECT_EQ(320u, wide.uiSliceMbNum[0]);
  EXPECT_EQ(3600u - 7 * 320, wide.uiSliceMbNum[7]);
  SSliceSetting too_many = Arg(SM_FIXEDSLCNUM_SLICE, {}, 12);
  // 3600 MBs hold 11.25 units of 320, too few to give 12 slices one unit each.
  EXPECT_FALSE(SetSliceMbNumByRows(80, 45, &too_many));
}

}  // namespace
}  // namespace PikeEnc
