/*
 * Checks the portable deblocking kernels against hand-worked values and against each other. The
 * worked examples paint one profile of eight samples across a horizontal edge at row 4, filter in
 * place and compare whole columns, so samples that must stay are checked along with those that
 * change. Vertical edges are compared with horizontal ones on a transposed picture, so that test
 * relies on the worked examples for the values themselves.
 */
#include "codec/h264/common/deblocking.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/kernel_test_support.h"

namespace PikeCommon {
namespace {

// 16 lines across a horizontal edge at row 4: rows 0..3 are p3..p0, rows 4..7 q0..q3.
TestPlane EdgeLines(std::vector<uint8_t> p3_to_q3) {
  // The 16 columns start out identical, so any later difference between them comes from the tc
  // entry of their line. The vector must hold at least eight values.
  TestPlane plane(16, 8, 0);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) *plane.at(x, y) = p3_to_q3[y];
  }
  return plane;
}

// Returns one line across the edge, from p3 down to q3 for the planes of EdgeLines.
std::vector<uint8_t> Column(TestPlane& plane, int x) {
  std::vector<uint8_t> out;
  for (int y = 0; y < plane.height(); ++y) out.push_back(*plane.at(x, y));
  return out;
}

TEST(DeblockingTest, StrongLumaBranches) {
  // alpha 255: |p0 - q0| = 30 < 65, both sides take the strong filter.
  TestPlane plane = EdgeLines({10, 10, 10, 10, 40, 40, 40, 40});
  DeblockLumaStrongHorEdge_c(plane.at(0, 4), plane.stride(), 255, 10);
  // For example p0 = (10 + 2 * 10 + 2 * 10 + 2 * 40 + 40 + 4) >> 3 = 21, and q0 = (10 + 2 * 10 + 2
  // * 40 + 2 * 40 + 40 + 4) >> 3 = 29. The outermost samples p3 and q3 are read but keep their
  // values.
  EXPECT_EQ((std::vector<uint8_t>{10, 14, 18, 21, 29, 33, 36, 40}), Column(plane, 0));
  EXPECT_EQ(Column(plane, 0), Column(plane, 15));
  // alpha 40: 30 is not below 12, only p0 and q0 change.
  plane = EdgeLines({10, 10, 10, 10, 40, 40, 40, 40});
  DeblockLumaStrongHorEdge_c(plane.at(0, 4), plane.stride(), 40, 10);
  // Here p0 = (2 * 10 + 10 + 40 + 2) >> 2 = 18 and q0 = (2 * 40 + 40 + 10 + 2) >> 2 = 33.
  EXPECT_EQ((std::vector<uint8_t>{10, 10, 10, 18, 33, 40, 40, 40}), Column(plane, 7));
}

TEST(DeblockingTest, NormalLumaClippingAndTc) {
  // The step of 10 is below alpha 40 and both sides are flat, so every line passes the edge tests
  // and tc alone decides the outcome.
  const std::vector<uint8_t> lines = {100, 100, 100, 100, 110, 110, 110, 110};
  // tc0 = 1 and both side conditions hold: p1/q1 move by at most 1, p0/q0 by at most 3.
  TestPlane plane = EdgeLines(lines);
  const int8_t tc[4] = {1, 0, -1, 1};
  DeblockLumaNormalHorEdge_c(plane.at(0, 4), plane.stride(), 40, 10, tc);
  // Delta is (40 - 10 + 4) >> 3 = 4, held to 1 + 2 = 3. The inner steps, 2 for p1 and -3 for q1,
  // are held to 1.
  EXPECT_EQ((std::vector<uint8_t>{100, 100, 101, 103, 107, 109, 110, 110}), Column(plane, 0));
  // tc0 = 0: p1 and q1 stay, p0 and q0 move by the two side conditions.
  EXPECT_EQ((std::vector<uint8_t>{100, 100, 100, 102, 108, 110, 110, 110}), Column(plane, 4));
  // tc0 = -1: these four lines are left alone.
  EXPECT_EQ(lines, Column(plane, 8));
  // Columns 8 and 11 are the first and last lines governed by tc[2].
  EXPECT_EQ(lines, Column(plane, 11));
  EXPECT_EQ(Column(plane, 0), Column(plane, 12));

  // p0 + delta passes 255 (mirrored: p0 + delta below 0): clipped, not wrapped; p1 and q1
  // stay in range without clipping.
  const int8_t wide[4] = {25, 25, 25, 25};
  plane = EdgeLines({255, 255, 255, 250, 255, 200, 200, 200});
  DeblockLumaNormalHorEdge_c(plane.at(0, 4), plane.stride(), 255, 255, wide);
  // Delta is (20 + 55 + 4) >> 3 = 9, so p0 would reach 259 and q0 becomes 246. The q1 step of 26
  // is held to 25.
  EXPECT_EQ((std::vector<uint8_t>{255, 255, 254, 255, 246, 225, 200, 200}), Column(plane, 0));
  plane = EdgeLines({0, 0, 0, 5, 0, 55, 55, 55});
  DeblockLumaNormalHorEdge_c(plane.at(0, 4), plane.stride(), 255, 255, wide);
  // Delta is -71 >> 3 = -9, as the shift rounds down, so p0 would be -4 and q0 becomes 9.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 1, 0, 9, 30, 55, 55}), Column(plane, 0));
}

TEST(DeblockingTest, ThresholdsOfZeroAndFlatEdgesChangeNothing) {
  TestPlane random(16, 8, 0);
  random.FillRandom(11);
  TestPlane flat(16, 8, 0);
  // With both limits at 255 the flat plane does pass the edge tests, so here the filters run and
  // must reproduce 90.
  flat.Fill(90);
  const int8_t tc[4] = {4, 4, 4, 4};
  for (TestPlane* source : {&random, &flat}) {
    for (int32_t alpha : {0, 255}) {
      for (int32_t beta : {0, 255}) {
        // Random samples with both limits above 0 may really be filtered, so that pair proves
        // nothing here.
        if (source == &random && alpha != 0 && beta != 0) continue;
        TestPlane a = *source, b = *source, c = *source, d = *source;
        DeblockLumaNormalHorEdge_c(a.at(0, 4), a.stride(), alpha, beta, tc);
        DeblockLumaStrongHorEdge_c(b.at(0, 4), b.stride(), alpha, beta);
        // One plane serves for both chroma planes: cb takes the lines at columns 0 to 7 and cr
        // those at 8 to 15.
        DeblockChromaNormalHorEdge_c(c.at(0, 4), c.at(8, 4), c.stride(), alpha, beta, tc);
        DeblockChromaStrongHorEdge_c(d.at(0, 4), d.at(8, 4), d.stride(), alpha, beta);
        EXPECT_EQ(source->data(), a.data()) << alpha << " " << beta;
        EXPECT_EQ(source->data(), b.data()) << alpha << " " << beta;
        EXPECT_EQ(source->data(), c.data()) << alpha << " " << beta;
        EXPECT_EQ(source->data(), d.data()) << alpha << " " << beta;
      }
    }
  }
}

TEST(DeblockingTest, ChromaPlanesFilterIndependentlyAndTcZeroSkipsTwoLines) {
  // Chroma looks no further than p1 and q1, so the zeros in the outer rows have no influence and
  // must stay.
  TestPlane cb = EdgeLines({0, 0, 60, 60, 70, 70, 0, 0});
  TestPlane cr = EdgeLines({0, 0, 60, 60, 70, 90, 0, 0});  // |q1 - q0| = 20 fails beta 10
  const int8_t tc[4] = {2, 0, 2, 2};
  DeblockChromaNormalHorEdge_c(cb.at(0, 4), cr.at(0, 4), cb.stride(), 40, 10, tc);
  // Delta 4 is held to tc 2, with no side condition to raise it.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 60, 62, 68, 70, 0, 0}), Column(cb, 0));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 60, 60, 70, 90, 0, 0}), Column(cr, 0));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 60, 60, 70, 70, 0, 0}), Column(cb, 2));  // tc 0
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 60, 60, 70, 70, 0, 0}), Column(cb, 3));
  EXPECT_EQ(Column(cb, 0), Column(cb, 7));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 60, 60, 70, 70, 0, 0}), Column(cb, 8));  // 8 lines only

  // The plane is painted afresh because the normal filter has already changed it.
  cb = EdgeLines({0, 0, 60, 60, 70, 70, 0, 0});
  DeblockChromaStrongHorEdge_c(cb.at(0, 4), cr.at(0, 4), cb.stride(), 40, 10);
  // p0 = (2 * 60 + 60 + 70 + 2) >> 2 = 63, q0 = (2 * 70 + 70 + 60 + 2) >> 2 = 68.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 60, 63, 68, 70, 0, 0}), Column(cb, 5));
}

// A vertical edge filters the transposed picture exactly as a horizontal edge does.
TEST(DeblockingTest, VerticalEdgesMatchHorizontalEdgesOfTheTransposedPicture) {
  int changed_seeds[4] = {};
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    TestPlane hor(16, 8, 0);
    hor.FillRandom(seed);
    // Samples close to each other so that the filters are active.
    for (int y = 0; y < 8; ++y) {
      // Samples lie in 100 to 111, so a step across the edge always passes alpha 20 or 30, and
      // beta decides which lines are filtered.
      for (int x = 0; x < 16; ++x) *hor.at(x, y) = static_cast<uint8_t>(100 + *hor.at(x, y) % 12);
    }
    TestPlane ver(8, 16, 0);
    for (int y = 0; y < 8; ++y) {
      // Swapping x and y turns row 4 into column 4, so q0 moves from (0, 4) to (4, 0).
      for (int x = 0; x < 16; ++x) *ver.at(y, x) = *hor.at(x, y);
    }
    // The first entry runs from -1 to 3 over the seeds, which covers skipped, zero and positive
    // limits.
    const int8_t tc[4] = {static_cast<int8_t>(seed % 5 - 1), 2, 0, 3};
    for (int kind = 0; kind < 4; ++kind) {
      // h2 and v2 stand for the second chroma plane. The luma kinds leave them as they were.
      TestPlane h = hor, v = ver, h2 = hor, v2 = ver;
      switch (kind) {
        case 0:
          DeblockLumaNormalHorEdge_c(h.at(0, 4), h.stride(), 20, 6, tc);
          DeblockLumaNormalVerEdge_c(v.at(4, 0), v.stride(), 20, 6, tc);
          break;
        case 1:
          DeblockLumaStrongHorEdge_c(h.at(0, 4), h.stride(), 30, 8);
          DeblockLumaStrongVerEdge_c(v.at(4, 0), v.stride(), 30, 8);
          break;
        case 2:
          DeblockChromaNormalHorEdge_c(h.at(0, 4), h2.at(8, 4), h.stride(), 20, 6, tc);
          DeblockChromaNormalVerEdge_c(v.at(4, 0), v2.at(4, 8), v.stride(), 20, 6, tc);
          break;
        case 3:
          DeblockChromaStrongHorEdge_c(h.at(0, 4), h2.at(8, 4), h.stride(), 20, 6);
          DeblockChromaStrongVerEdge_c(v.at(4, 0), v2.at(4, 8), v.stride(), 20, 6);
          break;
      }
      bool changed = false;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
          ASSERT_EQ(*h.at(x, y), *v.at(y, x)) << "kind " << kind << " seed " << seed;
          ASSERT_EQ(*h2.at(x, y), *v2.at(y, x)) << "kind " << kind << " seed " << seed;
          changed |= *h.at(x, y) != *hor.at(x, y) || *h2.at(x, y) != *hor.at(x, y);
        }
      }
      // Counts, for each kind, the seeds in which at least one sample changed.
      changed_seeds[kind] += changed;
    }
  }
  // The filters were active: the comparison is not between untouched pictures.
  for (int kind = 0; kind < 4; ++kind) EXPECT_GT(changed_seeds[kind], 40) << kind;
}

TEST(DeblockingTest, NonZeroFlags) {
  uint8_t counts[kPikeNonZeroCountSize] = {};
  counts[0] = 1;
  counts[5] = 16;
  // The largest count a byte can hold must also become 1.
  counts[23] = 255;
  counts[16] = 2;
  NonZeroFlags_c(counts);
  for (int i = 0; i < kPikeNonZeroCountSize; ++i) {
    EXPECT_EQ((i == 0 || i == 5 || i == 23 || i == 16) ? 1 : 0, counts[i]) << i;
  }
}

}  // namespace
}  // namespace PikeCommon
