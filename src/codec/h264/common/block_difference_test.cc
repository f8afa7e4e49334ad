/*
 * Checks the portable block difference kernels against plain per-sample sums, and the SSE2
 * quadrant kernel against its portable twin. A table of partition sizes drives one test body
 * through the SAD, neighbour, fixed-source and candidate kernels, so each size meets the same
 * expectations. Further tests pin what random data shows poorly: extreme values, the output order
 * of quadrants and SSD parts, and which neighbour lands in which slot. Fills use fixed seeds, so
 * the same seed is used on every run.
 */
#include "codec/h264/common/block_difference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "codec/h264/common/block_difference_sse2.h"
#include "codec/h264/common/kernel_test_support.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

// Reference result for all SAD families; strides are intptr_t so that both the int32_t and the
// intptr_t kernel strides fit.
uint32_t NaiveSad(int w, int h, const uint8_t* a, intptr_t a_stride, const uint8_t* b,
                  intptr_t b_stride) {
  uint32_t sum = 0;
  for (int y = 0; y < h; ++y) {
    // The samples promote to int, so the difference can go negative before abs.
    for (int x = 0; x < w; ++x) sum += abs(a[y * a_stride + x] - b[y * b_stride + x]);
  }
  return sum;
}

uint32_t NaiveSsd4x4(const uint8_t* a, int32_t a_stride, const uint8_t* b, int32_t b_stride) {
  uint32_t sum = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int d = a[y * a_stride + x] - b[y * b_stride + x];
      sum += d * d;
    }
  }
  return sum;
}

// One partition size with its kernel from each SAD family. SIZE_CASE fills the fields by position,
// so their order must match the macro.
struct SizeCase {
  const char* name;
  int w;
  int h;
  PikeBlockSadFunc sad;
  PikeBlockSadNeighboursFunc neighbours;
  PikeBlockSadFixedFunc fixed;
  PikeBlockSadCandidates3Func candidates3;
  PikeBlockSadCandidates4Func candidates4;
};

// Pastes the size into each kernel name: SIZE_CASE(16, 8) yields the name "16x8" and
// PikeBlockSad16x8_c with its siblings. A size compiles only if all five families have it.
#define SIZE_CASE(W, H)                                                                \
  SizeCase {                                                                           \
#W "x" #H, W, H, &PikeBlockSad##W##x##H##_c, &PikeBlockSadNeighbours##W##x##H##_c, \
        &PikeBlockSadFixed##W##x##H##_c, &PikeBlockSadCandidates3_##W##x##H##_c,       \
        &PikeBlockSadCandidates4_##W##x##H##_c                                         \
  }

const SizeCase kSizes[] = {SIZE_CASE(16, 16), SIZE_CASE(16, 8), SIZE_CASE(8, 16), SIZE_CASE(8, 8),
                           SIZE_CASE(4, 4),   SIZE_CASE(8, 4),  SIZE_CASE(4, 8)};

TEST(BlockDifferenceTest, EveryFamilyEqualsThePlainSumOnRandomBlocks) {
  for (const SizeCase& c : kSizes) {
    // Block seeds run from 1 to 20 and reference seeds from 101 to 120, so the two planes never
    // share a seed.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      TestPlane block(16, 16, 0);
      TestPlane ref(40, 40, 2);
      block.FillRandom(seed);
      ref.FillRandom(seed + 100);
      // Starting at (5, 7) leaves room inside the 40x40 plane for the row and column that the
      // neighbour kernels read around the block.
      const uint8_t* r = ref.at(5, 7);
      const int32_t rs = ref.stride();
      EXPECT_EQ(NaiveSad(c.w, c.h, block.origin(), 16, r, rs), c.sad(block.origin(), 16, r, rs))
          << c.name;

      uint32_t out[4];
      c.neighbours(block.origin(), 16, r, rs, out);
      EXPECT_EQ(NaiveSad(c.w, c.h, block.origin(), 16, r - rs, rs), out[0]) << c.name;
      EXPECT_EQ(NaiveSad(c.w, c.h, block.origin(), 16, r + rs, rs), out[1]) << c.name;
      EXPECT_EQ(NaiveSad(c.w, c.h, block.origin(), 16, r - 1, rs), out[2]) << c.name;
      EXPECT_EQ(NaiveSad(c.w, c.h, block.origin(), 16, r + 1, rs), out[3]) << c.name;

      // The candidates' stride differs from the source's fixed 16.
      const uint8_t* cands[4] = {ref.at(0, 0), ref.at(3, 1), ref.at(20, 9), ref.at(7, 22)};
      uint32_t out3[3];
      uint32_t out4[4];
      c.candidates3(block.origin(), cands[0], cands[1], cands[2], rs, out3);
      c.candidates4(block.origin(), cands[0], cands[1], cands[2], cands[3], rs, out4);
      // One loop serves both candidate kernels; out3 has no fourth entry, hence the check on i.
      // The fixed kernel must agree on each candidate too.
      for (int i = 0; i < 4; ++i) {
        const uint32_t expected = NaiveSad(c.w, c.h, block.origin(), 16, cands[i], rs);
        if (i < 3) {
          EXPECT_EQ(expected, out3[i]) << c.name << " candidate " << i;
        }
        EXPECT_EQ(expected, out4[i]) << c.name << " candidate " << i;
        EXPECT_EQ(expected, c.fixed(block.origin(), cands[i], rs)) << c.name;
      }
    }
  }
}

TEST(BlockDifferenceTest, ExtremesAndIdenticalBlocks) {
  std::vector<uint8_t> white(16 * 16, 255), black(16 * 16, 0);
  // Largest possible SAD: 256 samples times 255 is 65280.
  EXPECT_EQ(65280u, PikeBlockSad16x16_c(white.data(), 16, black.data(), 16));
  uint32_t ssd[16];
  PikeBlockSsdParts16x16_c(white.data(), 16, black.data(), 16, ssd);
  // Each 4x4 part holds 16 samples that differ by 255, and 16 * 65025 is 1040400.
  for (uint32_t v : ssd) EXPECT_EQ(1040400u, v);
  EXPECT_EQ(1040400u, PikeBlockSsd4x4_c(white.data(), 16, black.data(), 16));
  for (const SizeCase& c : kSizes) EXPECT_EQ(0u, c.sad(white.data(), 16, white.data(), 16));
  uint32_t quadrants[4];
  PikeBlockSadQuadrants16x16_c(white.data(), 16, white.data(), 16, quadrants);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), std::vector<uint32_t>(quadrants, quadrants + 4));
}

TEST(BlockDifferenceTest, OneSampleShowsInItsQuadrantAndItsSsdPart) {
  std::vector<uint8_t> a(16 * 16, 50), b(16 * 16, 50);
  b[5 * 16 + 9] = 60;  // row 5, column 9: top-right quadrant, its bottom-left 4x4
  uint32_t quadrants[4];
  PikeBlockSadQuadrants16x16_c(a.data(), 16, b.data(), 16, quadrants);
  EXPECT_EQ((std::vector<uint32_t>{0, 10, 0, 0}), std::vector<uint32_t>(quadrants, quadrants + 4));
  uint32_t ssd[16];
  PikeBlockSsdParts16x16_c(a.data(), 16, b.data(), 16, ssd);
  // Quadrant 1 owns parts 4 to 7. Within it the sample sits at column 1, row 5, which is the
  // bottom-left part, number 2, so the index is 4 + 2 = 6. The difference of 10 squares to 100.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i == 6 ? 100u : 0u, ssd[i]) << i;
}

// The corner lists spell out the order: all four parts of a quadrant come before the next
// quadrant. In the 16x16 case (8, 0) is therefore part 4, where plain raster order would make it
// part 2.
TEST(BlockDifferenceTest, SsdPartsInFourByFourIndexOrder) {
  TestPlane block(16, 16, 0);
  TestPlane ref(16, 16, 0);
  block.FillRandom(3);
  ref.FillRandom(4);
  // Top-left corners of the parts, in output order.
  const struct {
    const char* name;
    PikeBlockSsdPartsFunc parts;
    std::vector<std::pair<int, int>> corners;
  } cases[] = {
      {"8x4", &PikeBlockSsdParts8x4_c, {{0, 0}, {4, 0}}},
      {"4x8", &PikeBlockSsdParts4x8_c, {{0, 0}, {0, 4}}},
      {"8x8", &PikeBlockSsdParts8x8_c, {{0, 0}, {4, 0}, {0, 4}, {4, 4}}},
      {"16x16",
       &PikeBlockSsdParts16x16_c,
       {{0, 0},
        {4, 0},
        {0, 4},
        {4, 4},
        {8, 0},
        {12, 0},
        {8, 4},
        {12, 4},
        {0, 8},
        {4, 8},
        {0, 12},
        {4, 12},
        {8, 8},
        {12, 8},
        {8, 12},
        {12, 12}}},
  };
  for (const auto& c : cases) {
    // Sized for the 16x16 case; smaller cases fill only the first entries, and the corner count
    // limits what is compared.
    uint32_t out[16] = {};
    c.parts(block.origin(), 16, ref.origin(), 16, out);
    for (size_t i = 0; i < c.corners.size(); ++i) {
      const int x = c.corners[i].first, y = c.corners[i].second;
      EXPECT_EQ(NaiveSsd4x4(block.at(x, y), 16, ref.at(x, y), 16), out[i]) << c.name << " " << i;
    }
  }
}

TEST(BlockDifferenceTest, NeighbourMatchingTheRowAboveGivesZeroThereOnly) {
  TestPlane ref(16, 18, 2);
  ref.FillRandom(9);
  TestPlane block(16, 16, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) *block.at(x, y) = *ref.at(x, y);  // = reference one row up
  }
  uint32_t out[4];
  // The reference starts at row 1, so one row up is row 0, the copied block, and one row down ends
  // at row 17, the last of the 18. The left and right reads touch columns -1 and 16, just outside
  // the plane's 16 columns.
  PikeBlockSadNeighbours16x16_c(block.origin(), 16, ref.at(0, 1), ref.stride(), out);
  EXPECT_EQ(0u, out[0]);
  // These rely on the random fill: on a flat plane all four SADs would be 0.
  EXPECT_NE(0u, out[1]);
  EXPECT_NE(0u, out[2]);
  EXPECT_NE(0u, out[3]);
}

TEST(BlockDifferenceSse2Test, QuadrantSadsEqualPortable) {
  // Has to come before the first call of the SSE2 kernel.
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "sadquadrants16x16_sse2");
  using kernel_check::SampleArea;
  kernel_check::ForEachBlockPair(16, 16, 0, [](SampleArea& s, SampleArea& r,
                                               const std::string& trace) {
    kernel_check::GuardedOutput<uint32_t> out(4);
    uint32_t expected[4];
    PikeBlockSadQuadrants16x16_sse2(s.origin(), s.stride(), r.origin(), r.stride(), out.data());
    PikeBlockSadQuadrants16x16_c(s.origin(), s.stride(), r.origin(), r.stride(), expected);
    // The guards are checked before the values, so a write outside the four outputs is reported as
    // such. A failed ASSERT returns from this lambda only.
    ASSERT_TRUE(out.GuardsIntact()) << trace;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(out[i], expected[i]) << trace << " quadrant " << i;
  });
}

}  // namespace
}  // namespace PikeCommon
