/*
 * Checks the motion loaders, the MV fill and the two source measures against results worked out by
 * hand. The plain tests pass small literal inputs straight to one kernel. The fixture tests adjust
 * a tiny picture of MB records, load the cache for its middle MB and read back single cells.
 * googletest builds a new fixture object for each test, so edits to the records stay inside one
 * test, while the cache carries over between loads within a test.
 */
#include "codec/h264/encoder/mb_analysis.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/kernel_test_support.h"
#include "codec/h264/encoder/mb_cache.h"

namespace PikeEnc {
namespace {

TEST(MbAnalysisTest, QuadrantMask) {
  const struct {
    int32_t sad[4];
    // Bit 8 stands for the first quadrant and bit 1 for the last. In the final case the mean is
    // 2550, so quadrants 0 and 2 give 8 + 2 = 10.
    uint8_t mask;
  } kCases[] = {
      {{1000, 1000, 1000, 1000}, 15},  // equal quadrants
      {{0, 0, 0, 0}, 15},
      {{100, 100, 100, 9000}, 1},  // one far above the others
      {{9000, 100, 100, 100}, 8},
      {{5000, 100, 5000, 100}, 10},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(MdInterAnalysisVaaInfo_c(c.sad), c.mask)
        << c.sad[0] << " " << c.sad[1] << " " << c.sad[2] << " " << c.sad[3];
}

TEST(MbAnalysisTest, TextureOfFlatAndStripedBlocks) {
  PikeCommon::TestPlane plane(16, 16, 4);
  plane.Fill(77);
  EXPECT_EQ(AnalysisVaaInfoIntra_c(plane.origin(), plane.stride()), 0u);
  // Left half 0, right half 255: eight means of 0 and eight of 255.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) *plane.at(x, y) = x < 8 ? 0 : 255;
  // The squares sum to 520200 and the squared sum 2040² shifted by 4 is 260100, which leaves
  // 260100.
  EXPECT_EQ(AnalysisVaaInfoIntra_c(plane.origin(), plane.stride()),
            8u * 255 * 255 - ((8u * 255 * 8 * 255) >> 4));
}

TEST(MbAnalysisTest, UpdateMbMvUnpacksXFromTheLowHalf) {
  SMVUnitXY mvs[16] = {};
  // -5 becomes 0xFFFB in the high half, so the packed word is 0xFFFB000C.
  UpdateMbMv_c(mvs, (static_cast<uint32_t>(static_cast<uint16_t>(-5)) << 16) | 12);
  for (const SMVUnitXY& mv : mvs) {
    EXPECT_EQ(mv.iMvX, 12);
    EXPECT_EQ(mv.iMvY, -5);
  }
}

// A 3 x 2 picture of MBs; the MB under test is (1, 1), its neighbours the row above and left.
class NeighbourMotionTest : public ::testing::Test {
 protected:
  static constexpr int32_t kWidth = 3;
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      SMB& mb = mbs_[i];
      mb.iMbXY = i;
      mb.uiMbType = MB_TYPE_16x16;
      mb.sMv = &mvs_[16 * i];
      mb.pRefIndex = &refs_[4 * i];
      mb.pSadCost = &costs_[i];
      costs_[i] = 100 * (i + 1);
      skip_sad_[i] = 10 * (i + 1);
      // Each vector names its origin, x the MB and y the 4x4 block, so a cell filled from the
      // wrong place shows which one was read.
      for (int k = 0; k < 16; ++k)
        mvs_[16 * i + k] = {static_cast<int16_t>(i), static_cast<int16_t>(k)};
      for (int k = 0; k < 4; ++k) refs_[4 * i + k] = static_cast<int8_t>(k);
    }
    mbs_[4].uiNeighborAvail = LEFT_MB_POS | TOP_MB_POS | TOPLEFT_MB_POS | TOPRIGHT_MB_POS;
    // Points into the middle of the array because the loader reaches the neighbours' skip SADs at
    // offsets from it, the left one at -1.
    cache_.pEncSad = &skip_sad_[4];
  }

  SMB mbs_[6];
  SMVUnitXY mvs_[96] = {};
  int8_t refs_[24] = {};
  int32_t costs_[6] = {};
  int32_t skip_sad_[6] = {};
  int8_t background_[6] = {};
  SMbCache cache_;
};

TEST_F(NeighbourMotionTest, LoadsTheNeighboursEdges) {
  LoadNeighbourMotion(&cache_, &mbs_[4], kWidth, nullptr);
  // Left MB 3: its MVs 3, 7, 11, 15; references of quadrants 1 and 3.
  EXPECT_EQ(cache_.sMvCache[6].iMvX, 3);
  EXPECT_EQ(cache_.sMvCache[6].iMvY, 3);
  EXPECT_EQ(cache_.sMvCache[24].iMvY, 15);
  EXPECT_EQ(cache_.iRefIndexCache[12], 1);
  EXPECT_EQ(cache_.iRefIndexCache[18], 3);
  // Top MB 1: MVs 12..15, references of quadrants 2 and 3.
  EXPECT_EQ(cache_.sMvCache[1].iMvX, 1);
  EXPECT_EQ(cache_.sMvCache[1].iMvY, 12);
  EXPECT_EQ(cache_.sMvCache[4].iMvY, 15);
  EXPECT_EQ(cache_.iRefIndexCache[2], 2);
  EXPECT_EQ(cache_.iRefIndexCache[3], 3);
  // Corners: top-left MB 0's MV 15, top-right MB 2's MV 12.
  EXPECT_EQ(cache_.sMvCache[0].iMvX, 0);
  EXPECT_EQ(cache_.sMvCache[0].iMvY, 15);
  EXPECT_EQ(cache_.iRefIndexCache[0], 3);
  EXPECT_EQ(cache_.sMvCache[5].iMvX, 2);
  EXPECT_EQ(cache_.sMvCache[5].iMvY, 12);
  EXPECT_EQ(cache_.iRefIndexCache[5], 2);
  EXPECT_EQ(cache_.iSadCost[kNbLeft], 400);
  EXPECT_EQ(cache_.iSadCost[kNbTop], 200);
  // Cells 11, 17 and 23 lie in column 5, right of the MB. Cells 9 and 21 are inside it, but come
  // later in coding order than the blocks that would use them as top-right neighbour.
  for (int i : {9, 11, 17, 21, 23}) EXPECT_EQ(cache_.iRefIndexCache[i], kRefNotAvailable) << i;
}

TEST_F(NeighbourMotionTest, MissingAndIntraNeighbours) {
  mbs_[4].uiNeighborAvail = TOP_MB_POS;
  mbs_[1].uiMbType = MB_TYPE_INTRA16x16;
  // A leftover value, so the zero expected below has to be written by the loader.
  cache_.sMvCache[6] = {9, 9};
  LoadNeighbourMotion(&cache_, &mbs_[4], kWidth, nullptr);
  EXPECT_EQ(cache_.iRefIndexCache[6], kRefNotAvailable);
  EXPECT_EQ(cache_.sMvCache[6].iMvX, 0);
  EXPECT_EQ(cache_.iRefIndexCache[1], kRefIntra);
  EXPECT_EQ(cache_.iRefIndexCache[0], kRefNotAvailable);
  EXPECT_EQ(cache_.iSadCost[kNbTop], 0);
}

TEST_F(NeighbourMotionTest, SkippedLeftNeighbourUnlessBackground) {
  mbs_[3].uiMbType = MB_TYPE_SKIP;
  LoadNeighbourMotion(&cache_, &mbs_[4], kWidth, nullptr);
  EXPECT_EQ(cache_.uiNeighborSkip[kNbLeft], 1);
  EXPECT_EQ(cache_.iSadCostSkip[kNbLeft], 40);
  EXPECT_EQ(cache_.uiNeighborSkip[kNbTop], 0);

  LoadNeighbourMotionBgd(&cache_, &mbs_[4], kWidth, &background_[4]);
  EXPECT_EQ(cache_.uiNeighborSkip[kNbLeft], 1);
  // The left neighbour's entry, one before the pointer passed in.
  background_[3] = 1;
  LoadNeighbourMotionBgd(&cache_, &mbs_[4], kWidth, &background_[4]);
  EXPECT_EQ(cache_.uiNeighborSkip[kNbLeft], 0);
  // The previous load left 40 here, so the loader must clear it; the ordinary cost stays.
  EXPECT_EQ(cache_.iSadCostSkip[kNbLeft], 0);
  EXPECT_EQ(cache_.iSadCost[kNbLeft], 400);
}

}  // namespace
}  // namespace PikeEnc
