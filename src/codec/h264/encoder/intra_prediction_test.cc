/*
 * Checks the C intra predictors and the neighbour loader against values worked out by hand. The
 * 4x4 tests share a fixture with a ramp along the edge and a single output block, which Predict
 * overwrites, so a group of expectations belongs to the Predict call just above it. The larger
 * blocks build their own plane with flat or stepped edges, and the plane predictors are reached
 * through the function table, set up with no CPU flags. The last test lays out a 2x2 grid of
 * macroblock records and inspects one cache after two loads.
 */
#include "codec/h264/encoder/intra_prediction.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec/h264/common/kernel_test_support.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"

namespace PikeEnc {
namespace {

using PikeCommon::TestPlane;

// A 4x4 block whose neighbours lie on one ramp along the edge, from p(-1, 3) up to the corner
// and on to p(7, -1): value 100 + 4z with z = -(y + 1) on the left, x + 1 on top. On a ramp the
// three-tap filter gives the middle value and the two-tap average the midpoint rounded up, so
// each directional mode shows where along the edge it reads.
class Intra4x4RampTest : public ::testing::Test {
 protected:
  // The left loop starts at y = -1 so that it also sets the corner to 100; it ends at p(-1, 3) =
  // 84, and the top row runs from 104 to 132. A test that has altered the edge calls this again to
  // restore the ramp.
  void SetUp() override {
    plane_.Fill(0);
    for (int y = -1; y < 4; ++y) *plane_.at(-1, y) = static_cast<uint8_t>(100 - 4 * (y + 1));
    for (int x = 0; x < 8; ++x) *plane_.at(x, -1) = static_cast<uint8_t>(100 + 4 * (x + 1));
  }
  void Predict(PikeCommon::PikeIntraPredFunc fn) { fn(pred_, plane_.origin(), plane_.stride()); }
  // The output block is packed with stride 4, whatever the stride of the plane.
  int32_t At(int x, int y) const { return pred_[4 * y + x]; }
  // Matches a pixel set by SetUp only for z from -4, the bottom of the left column, to 8, the last
  // top-right pixel.
  static int32_t Edge(int32_t z) { return 100 + 4 * z; }

  TestPlane plane_{8, 8, 8};
  uint8_t pred_[16] = {};
};

TEST_F(Intra4x4RampTest, DirectionalModesReadAlongTheEdge) {
  // Each down-right diagonal is constant: (3, 0) gives Edge(3) = 112 and (0, 3) gives Edge(-3) =
  // 88.
  Predict(IntraPred4x4Ddr_c);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(At(x, y), Edge(x - y)) << "DDR " << x << y;

  // Pixel (x, y) is the three-tap value centred on p(x + y + 1, -1). At (3, 3) the tap beyond p(7,
  // -1) repeats that pixel, so the result is (128 + 3 * 132 + 2) >> 2 = 131 instead of 132.
  Predict(IntraPred4x4Ddl_c);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(At(x, y), x + y == 6 ? (Edge(7) + 3 * Edge(8) + 2) >> 2 : Edge(x + y + 2))
          << "DDL " << x << y;

  Predict(IntraPred4x4Vl_c);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Every second row moves one pixel along the edge. Even rows average two neighbours, as in
      // (104 + 108 + 1) >> 1 = 106 at (0, 0); odd rows take three taps centred on the right one of
      // the two, 108 at (0, 1).
      const int32_t i = x + (y >> 1);
      EXPECT_EQ(At(x, y), y & 1 ? Edge(i + 2) : Edge(i + 1) + 2) << "VL " << x << y;
    }

  // Here z is 2 * x - y. Even values from 0 up are two-tap averages, such as (100 + 104 + 1) >> 1
  // = 102 at (0, 0); the others use three taps, which move down the left column once z falls below
  // -1.
  Predict(IntraPred4x4Vr_c);
  EXPECT_EQ(At(0, 0), Edge(0) + 2);  // between corner and p(0, -1)
  EXPECT_EQ(At(1, 1), Edge(1));      // z = 1: three taps centred on p(0, -1)
  EXPECT_EQ(At(0, 1), Edge(0));      // z = -1: corner
  EXPECT_EQ(At(0, 2), Edge(-1));     // z = -2: p(-1, 0)
  EXPECT_EQ(At(0, 3), Edge(-2));
  EXPECT_EQ(At(3, 0), Edge(3) + 2);

  // The mirror image of the mode above, with z = 2 * y - x, so the averages now lie between left
  // pixels: (96 + 100 + 1) >> 1 = 98 at (0, 0).
  Predict(IntraPred4x4Hd_c);
  EXPECT_EQ(At(0, 0), Edge(0) - 2);  // between p(-1, 0) and the corner
  EXPECT_EQ(At(1, 0), Edge(0));      // z = -1
  EXPECT_EQ(At(2, 0), Edge(1));      // z = -2: p(0, -1)
  EXPECT_EQ(At(0, 3), Edge(-3) - 2);

  // With z = x + 2 * y, the edge runs out at p(-1, 3): z = 5 weights it three times, (88 + 3 * 84
  // + 2) >> 2 = 85, and a larger z copies it.
  Predict(IntraPred4x4Hu_c);
  EXPECT_EQ(At(0, 0), Edge(-1) - 2);  // between p(-1, 0) and p(-1, 1)
  EXPECT_EQ(At(1, 0), Edge(-2));
  EXPECT_EQ(At(1, 2), (Edge(-3) + 3 * Edge(-4) + 2) >> 2);  // z = 5
  EXPECT_EQ(At(3, 3), Edge(-4));
}

TEST_F(Intra4x4RampTest, TopOnlyVariantsRepeatTheFourthTopPixel) {
  uint8_t expected[16];
  // The full predictor sees p(3, -1) = 116 repeated over the top-right pixels, which gives the
  // reference block.
  for (int x = 4; x < 8; ++x) *plane_.at(x, -1) = static_cast<uint8_t>(Edge(4));
  Predict(IntraPred4x4Ddl_c);
  memcpy(expected, pred_, 16);
  // With the ramp back, p(4..7, -1) hold 120 to 132 again, so a top-only variant that read them
  // would differ from the reference.
  SetUp();
  Predict(IntraPred4x4DdlTop_c);
  EXPECT_EQ(memcmp(expected, pred_, 16), 0);

  for (int x = 4; x < 8; ++x) *plane_.at(x, -1) = static_cast<uint8_t>(Edge(4));
  Predict(IntraPred4x4Vl_c);
  memcpy(expected, pred_, 16);
  SetUp();
  Predict(IntraPred4x4VlTop_c);
  EXPECT_EQ(memcmp(expected, pred_, 16), 0);
}

TEST_F(Intra4x4RampTest, DcVariants) {
  // The sums are 440 on top and 360 on the left, so the expected values are 100 for both sides, 90
  // for the left and 110 for the top.
  const int32_t top = Edge(1) + Edge(2) + Edge(3) + Edge(4);
  const int32_t left = Edge(-1) + Edge(-2) + Edge(-3) + Edge(-4);
  const struct {
    PikeCommon::PikeIntraPredFunc fn;
    int32_t value;
  } kCases[] = {{IntraPred4x4Dc_c, (top + left + 4) >> 3},
                {IntraPred4x4DcLeft_c, (left + 2) >> 2},
                {IntraPred4x4DcTop_c, (top + 2) >> 2},
                {IntraPred4x4Dc128_c, 128}};
  for (const auto& c : kCases) {
    Predict(c.fn);
    for (uint8_t v : pred_) EXPECT_EQ(v, c.value);
  }
  Predict(IntraPred4x4V_c);
  EXPECT_EQ(At(2, 3), Edge(3));
  Predict(IntraPred4x4H_c);
  EXPECT_EQ(At(3, 2), Edge(-3));
}

TEST(IntraPredictionTest, LargeBlockDcAndChromaQuarters) {
  TestPlane plane(16, 16, 8);
  plane.Fill(0);
  for (int i = 0; i < 16; ++i) {
    *plane.at(i, -1) = 200;
    *plane.at(-1, i) = 40;
  }
  uint8_t pred[256];
  // (16 * 200 + 16 * 40 + 16) >> 5 = 120.
  IntraPred16x16Dc_c(pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[255], 120);
  IntraPred16x16DcLeft_c(pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[0], 40);
  IntraPred16x16DcTop_c(pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[100], 200);

  // Chroma: top-left and bottom-right quarters from both sides, the others from one.
  for (int i = 4; i < 8; ++i) {
    *plane.at(i, -1) = 100;
    *plane.at(-1, i) = 20;
  }
  IntraPredChromaDc_c(pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[0], 120);     // (4 x 200 + 4 x 40 + 4) >> 3
  EXPECT_EQ(pred[7], 100);     // top-right: top only
  EXPECT_EQ(pred[8 * 7], 20);  // bottom-left: left only
  EXPECT_EQ(pred[8 * 7 + 7], 60);
  IntraPredChromaDcLeft_c(pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[7], 40);
  EXPECT_EQ(pred[8 * 4], 20);
  IntraPredChromaDcTop_c(pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[8 * 7], 200);
  EXPECT_EQ(pred[4], 100);
  IntraPredChromaH_c(pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[8 * 5 + 3], 20);
}

TEST(IntraPredictionTest, PlanePredictorsClip) {
  SPikeFuncPtrList funcs = {};
  // The header declares no plane predictors, so the table is the way to them; zero flags select no
  // CPU-specific versions.
  SetupIntraPredFuncs(&funcs, 0);
  TestPlane plane(16, 16, 8);
  plane.Fill(0);
  // Starting at -1 includes the corner, which the plane gradients read. With this step both
  // gradients are 717, so the first pixel would be -59 and the last 614 without clipping.
  for (int i = -1; i < 16; ++i) {
    *plane.at(i, -1) = i < 8 ? 0 : 255;
    *plane.at(-1, i) = i < 8 ? 0 : 255;
  }
  uint8_t pred[256];
  funcs.pfPredLumaI16x16[I16_PRED_P](pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[0], 0);
  EXPECT_EQ(pred[255], 255);
  for (int i = -1; i < 8; ++i) {
    *plane.at(i, -1) = i < 4 ? 0 : 255;
    *plane.at(-1, i) = i < 4 ? 0 : 255;
  }
  funcs.pfPredChroma[C_PRED_P](pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[63], 255);  // 594 unclipped
  // The falling step gives gradients of -1355 and a last pixel of -339 before clipping, which
  // covers the lower bound.
  for (int i = -1; i < 8; ++i) {
    *plane.at(i, -1) = i < 4 ? 255 : 0;
    *plane.at(-1, i) = i < 4 ? 255 : 0;
  }
  funcs.pfPredChroma[C_PRED_P](pred, plane.origin(), plane.stride());
  EXPECT_EQ(pred[63], 0);
}

TEST(IntraNeighbourInfoTest, ModesAndCountsFromTheNeighbours) {
  constexpr int32_t kWidth = 2;
  SMB mbs[4];
  int8_t counts[4][24];
  int8_t modes[4][8];
  for (int i = 0; i < 4; ++i) {
    // The tens digit tells the macroblock and the units digit the block index modulo 10, so blocks
    // 10 apart in one macroblock share a value.
    for (int k = 0; k < 24; ++k) counts[i][k] = static_cast<int8_t>(10 * i + k % 10);
    for (int k = 0; k < 8; ++k) modes[i][k] = static_cast<int8_t>(k);
    mbs[i].pNonZeroCount = counts[i];
    mbs[i].pIntra4x4PredMode = modes[i];
  }
  SMB& mb = mbs[3];
  mbs[2].uiMbType = MB_TYPE_INTRA4x4;    // left
  mbs[1].uiMbType = MB_TYPE_INTRA16x16;  // top
  mb.uiNeighborAvail = LEFT_MB_POS | TOP_MB_POS | TOPRIGHT_MB_POS;
  SMbCache cache;
  LoadIntraNeighbourInfo(&cache, &mb, kWidth);

  // The eight stored modes keep rows 0 to 2 of the right column at 4 to 6, while row 3 is the
  // corner block at index 3.
  const int8_t kLeftModes[4] = {4, 5, 6, 3};
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(cache.iIntraPredMode[8 * (1 + y)], kLeftModes[y]);
    EXPECT_EQ(cache.iNonZeroCoeffCount[8 * (1 + y)], counts[2][4 * y + 3]);
    EXPECT_EQ(cache.iIntraPredMode[1 + y], 2);  // top is not Intra_4x4
    EXPECT_EQ(cache.iNonZeroCoeffCount[1 + y], counts[1][12 + y]);
  }
  // Cb blocks at rows 1-2, Cr blocks at rows 4-5, columns 6-7: neighbours left and above.
  EXPECT_EQ(cache.iNonZeroCoeffCount[8 + 5], counts[2][17]);
  // Chroma counts interleave the planes by row: Cb has 16, 17, 20 and 21, Cr has 18, 19, 22 and
  // 23. The left neighbours are thus 17 and 21 for Cb, 19 and 23 for Cr.
  EXPECT_EQ(cache.iNonZeroCoeffCount[8 * 5 + 5], counts[2][23]);
  EXPECT_EQ(cache.iNonZeroCoeffCount[6], counts[1][20]);
  EXPECT_EQ(cache.iNonZeroCoeffCount[8 * 3 + 7], counts[1][23]);
  EXPECT_EQ(cache.uiNeighborIntra, 1 | 2 | 8);

  // The same cache is loaded again, so entries from the first call must be overwritten. A missing
  // neighbour gives -1, unlike the 2 of one that is present but not Intra_4x4.
  mb.uiNeighborAvail = TOPLEFT_MB_POS;
  LoadIntraNeighbourInfo(&cache, &mb, kWidth);
  for (int y = 1; y <= 4; ++y) {
    EXPECT_EQ(cache.iIntraPredMode[8 * y], -1);
    EXPECT_EQ(cache.iIntraPredMode[y], -1);
  }
  // Column 5 of rows 1, 2, 4 and 5, left of the Cb and Cr blocks.
  for (int pos : {13, 21, 37, 45}) EXPECT_EQ(cache.iNonZeroCoeffCount[pos], -1);
  EXPECT_EQ(cache.uiNeighborIntra, 4);
}

}  // namespace
}  // namespace PikeEnc
