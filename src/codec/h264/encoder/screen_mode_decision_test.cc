/*
 * Checks that MdMerge8x8Partitions turns four 8x8 motion vectors into two 8x16 or two 16x8
 * partitions only when they pair up by column or by row. A table of vector patterns drives one
 * loop, which first compares the macroblock type and then, for merged cases, the vector and summed
 * costs of both halves.
 */
#include "codec/h264/encoder/screen_mode_decision.h"

#include <gtest/gtest.h>

#include <memory>

#include "codec/h264/encoder/inter_mode_decision.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mode_decision.h"

namespace PikeEnc {
namespace {

TEST(Merge8x8PartitionsTest, MergesColumnsOrRowsThatShareOneMv) {
  const SMVUnitXY a = {4, 0}, b = {8, -4}, c = {0, 12};
  struct Case {
    SMVUnitXY mv[4];  // top-left, top-right, bottom-left, bottom-right
    uint32_t type;
  };
  const Case cases[] = {
      {{a, b, a, b}, MB_TYPE_8x16},  // columns
      {{a, a, b, b}, MB_TYPE_16x8},  // rows
      {{a, a, a, a}, MB_TYPE_8x8},   // one MV: not merged here
      {{a, b, c, a}, MB_TYPE_8x8},   // no pattern
      {{a, a, a, b}, MB_TYPE_8x8},   // three alike
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&k - cases));
    auto slice = std::make_unique<SSlice>();
    auto md = std::make_unique<SModeDecision>();
    SMB mb;
    mb.uiMbType = MB_TYPE_8x8;
    for (int32_t q = 0; q < 4; ++q) {
      SMotionSearchRecord& rec = md->sMe[kMe8x8 + q];
      rec.uiBlockType = BLOCK_8x8;
      rec.sMvBest = k.mv[q];
      // Doubling the costs per quadrant gives every pair its own sum, so a wrong pairing shows up:
      // columns give 10 + 40 = 50 and 20 + 80 = 100, rows 10 + 20 = 30 and 40 + 80 = 120.
      rec.uiBestCost = 10u << q;
      rec.uiFinalCost = 100u << q;
    }
    MdMerge8x8Partitions(&slice->sMbCacheInfo, md.get(), &mb, slice.get());
    ASSERT_EQ(k.type, mb.uiMbType);
    if (k.type == MB_TYPE_8x8) continue;
    const bool columns = k.type == MB_TYPE_8x16;
    for (int32_t i = 0; i < 2; ++i) {
      const SMotionSearchRecord& rec = md->sMe[(columns ? kMe8x16 : kMe16x8) + i];
      // Quadrants count in raster order, so column i joins i and i + 2, while row i joins 2i and
      // 2i + 1.
      const int32_t first = columns ? i : 2 * i;
      const int32_t second = columns ? i + 2 : 2 * i + 1;
      EXPECT_EQ(columns ? BLOCK_8x16 : BLOCK_16x8, rec.uiBlockType);
      EXPECT_EQ(k.mv[first].iMvX, rec.sMvBest.iMvX);
      EXPECT_EQ(k.mv[first].iMvY, rec.sMvBest.iMvY);
      EXPECT_EQ((10u << first) + (10u << second), rec.uiBestCost);
      EXPECT_EQ((100u << first) + (100u << second), rec.uiFinalCost);
    }
  }
}

}  // namespace
}  // namespace PikeEnc
