/*
 * Checks the portable transform costs against a direct matrix evaluation and against hand-computed
 * values, then checks which function each CPU flag word puts into the table. The installation
 * tests compare pointers and do not run the vector kernels, so they work for any flag word
 * whatever the host processor supports. Each of their cases starts from a zeroed table, so no
 * entry carries over from the case before.
 */
#include "codec/h264/encoder/sample_cost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/common/block_difference_sse2.h"
#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/kernel_test_support.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/x86/sample_sa8d.h"
#include "codec/h264/encoder/x86/sample_sad.h"
#include "codec/h264/encoder/x86/sample_sad_multi.h"
#include "codec/h264/encoder/x86/sample_satd.h"

namespace PikeEnc {
namespace {

using PikeCommon::TestPlane;

// One SATD function with the dimensions that tell the test how many 4x4 tiles to add up; the name
// labels a failure.
struct Size {
  const char* name;
  PSampleCostFunc satd;
  int32_t width;
  int32_t height;
};
const Size kSatdSizes[] = {{"16x16", SatdBlock16x16, 16, 16}, {"16x8", SatdBlock16x8, 16, 8},
                           {"8x16", SatdBlock8x16, 8, 16},    {"8x8", SatdBlock8x8, 8, 8},
                           {"4x4", SatdBlock4x4, 4, 4},       {"8x4", SatdBlock8x4, 8, 4},
                           {"4x8", SatdBlock4x8, 4, 8}};

// Sum of |H D H| with the Hadamard matrix of size n built by the Sylvester rule.
uint32_t MatrixHadamardSum(TestPlane& a, TestPlane& b, int32_t x0, int32_t y0, int n) {
  // The sign is negative when i and j share an odd number of set bits: h(3, 1) is -1 and h(3, 3)
  // is 1. The matrix is symmetric, so the same function serves on both sides of D.
  auto h = [](int i, int j) { return __builtin_popcount(i & j) % 2 ? -1 : 1; };
  uint32_t sum = 0;
  for (int u = 0; u < n; ++u)
    for (int v = 0; v < n; ++v) {
      // Each output value is computed from all n * n differences with no butterflies, so a mistake
      // in the fast transform is not repeated here. For n = 8 that is 64 values of 64 terms each.
      // The at() calls take the column first, then the row.
      int32_t t = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          t += h(u, i) * (*a.at(x0 + j, y0 + i) - *b.at(x0 + j, y0 + i)) * h(j, v);
      sum += static_cast<uint32_t>(std::abs(t));
    }
  return sum;
}

// Covers all seven SATD sizes and the 16x16 SA8D on random blocks, where many transformed values
// are nonzero at once.
TEST(SampleCostTest, SatdIsTheSumOfRounded4x4HadamardSums) {
  TestPlane src(16, 16, 8), pred(16, 16, 8);
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    src.FillRandom(seed);
    // The offset gives the prediction another seed than the source, so the two planes do not hold
    // the same samples.
    pred.FillRandom(seed + 100);
    for (const Size& s : kSatdSizes) {
      // Halving is done inside the loop, once per 4x4 tile, to mirror how the code under test
      // builds larger sizes.
      uint32_t expected = 0;
      for (int y = 0; y < s.height; y += 4)
        for (int x = 0; x < s.width; x += 4)
          expected += (MatrixHadamardSum(src, pred, x, y, 4) + 1) >> 1;
      EXPECT_EQ(s.satd(src.origin(), src.stride(), pred.origin(), pred.stride()), expected)
          << s.name;
    }
    // The four 8x8 sums are added raw and divided once, matching Sa8dBlock16x16 and not the
    // per-tile scaling of SATD.
    uint32_t sa8d = 0;
    for (int k = 0; k < 4; ++k) sa8d += MatrixHadamardSum(src, pred, (k & 1) * 8, (k >> 1) * 8, 8);
    EXPECT_EQ(Sa8dBlock16x16(src.origin(), src.stride(), pred.origin(), pred.stride()),
              (sa8d + 2) >> 2);
  }
}

// Fixes the scale of each cost with literal numbers. A constant difference of 1 leaves only the
// first transformed value of a tile nonzero, equal to the tile's area.
TEST(SampleCostTest, ConstantDifferenceOfOne) {
  TestPlane src(16, 16, 0), pred(16, 16, 0);
  src.Fill(101);
  pred.Fill(100);
  // One 4x4 tile gives 16, halved to 8; the 16x16 block has sixteen such tiles and gives 128.
  EXPECT_EQ(SatdBlock4x4(src.origin(), src.stride(), pred.origin(), pred.stride()), 8u);
  EXPECT_EQ(SatdBlock16x16(src.origin(), src.stride(), pred.origin(), pred.stride()), 128u);
  // The 8x8 sum is the unscaled 64. Four of them make 256, and (256 + 2) >> 2 is again 64, so on
  // this input the 16x16 SA8D is half the SATD.
  EXPECT_EQ(Sa8dBlock8x8(src.origin(), src.stride(), pred.origin(), pred.stride()), 64u);
  EXPECT_EQ(Sa8dBlock16x16(src.origin(), src.stride(), pred.origin(), pred.stride()), 64u);
}

TEST(SampleCostTest, IdenticalBlocksCostNothingInEveryMember) {
  SPikeFuncPtrList funcs = {};
  // A flag word of 0 selects the portable functions, which makes this test independent of the host
  // processor.
  InitSampleCostFunctions(&funcs, 0);
  TestPlane src(16, 16, 8);
  src.FillRandom(3);
  // The multi-candidate SADs take no source stride, so the source is copied into packed rows of 16
  // samples.
  alignas(16) uint8_t fixed[16 * 16];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) fixed[16 * y + x] = *src.at(x, y);
  const uint8_t* p = src.origin();
  const int32_t s = src.stride();
  for (int i = 0; i < BLOCK_SIZE_ALL; ++i) {
    EXPECT_EQ(funcs.pfSad[i](p, s, p, s), 0u) << i;
    EXPECT_EQ(funcs.pfSatd[i](p, s, p, s), 0u) << i;
    // Outputs start at 1 so that a function that fails to write one of its results is caught. The
    // three-candidate call is checked on its first three values only.
    uint32_t out[4] = {1, 1, 1, 1};
    funcs.pfSadX3[i](fixed, p, p, p, s, out);
    EXPECT_EQ(out[0] + out[1] + out[2], 0u) << i;
    funcs.pfSadX4[i](fixed, p, p, p, p, s, out);
    EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 0u) << i;
  }
  EXPECT_EQ(funcs.pfSa8d[BLOCK_16x16](p, s, p, s), 0u);
  EXPECT_EQ(funcs.pfSsd4x4(p, s, p, s), 0u);
  // One slot per 4x4 block of the 16x16 area, preset to nonzero for the same reason as above.
  uint32_t ssd[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  funcs.pfSsd4x4Of16x16(p, s, p, s, ssd);
  for (uint32_t v : ssd) EXPECT_EQ(v, 0u);
  uint32_t quads[4] = {1, 1, 1, 1};
  funcs.pfSad8x8Quads(p, s, p, s, quads);
  for (uint32_t v : quads) EXPECT_EQ(v, 0u);
}

// Installation by flag word: MMXEX brings only the 4x4 SAD, SSE2 the rest of the SAD family and
// the SATDs and the SA8D,
// SSE4.1 and AVX2 replace the SATDs, AVX the SA8D; 8x4 and 4x8 SADs, neighbour SADs and SATDs and
// the 4x4 and 4x8 SSD entries stay portable.
TEST(SampleCostTest, InstallsVectorMembersByFlagWord) {
  using namespace PikeCommon;
  // The expected pointers for one flag word. Entries that depend only on the SSE2 or SSE4.1 bit,
  // or on no bit at all, are checked in the loop instead.
  struct Expectation {
    uint32_t flags;
    PSampleCostFunc sad4x4;
    PSampleCostFunc sad16x16;
    PikeBlockSadNeighboursFunc four8x8;
    PSsdPartsFunc ssd8x4;
    PSadQuadsFunc quads;
    PSampleCostFunc satd16x16;
    PSampleCostFunc sa8d;
  };
  // The SSE2 cases omit MMXEX and expect the portable 4x4 SAD, which shows that a higher flag does
  // not bring in lower levels. The last word sets every bit and checks that the latest override
  // wins where several levels offer a function.
  const Expectation cases[] = {
      {0, PikeBlockSad4x4_c, PikeBlockSad16x16_c, PikeBlockSadNeighbours8x8_c,
       PikeBlockSsdParts8x4_c, PikeBlockSadQuadrants16x16_c, SatdBlock16x16, Sa8dBlock16x16},
      {kCpuMmx | kCpuMmxExt, PikeSampleSad4x4_mmx, PikeBlockSad16x16_c, PikeBlockSadNeighbours8x8_c,
       PikeBlockSsdParts8x4_c, PikeBlockSadQuadrants16x16_c, SatdBlock16x16, Sa8dBlock16x16},
      {kCpuSse2, PikeBlockSad4x4_c, PikeSampleSad16x16_sse2, PikeSampleSadFour8x8_sse2,
       PikeSampleSsd8x4_sse2, PikeBlockSadQuadrants16x16_sse2, PikeSampleSatd16x16_sse2,
       Sa8d16x16_sse2},
      {kCpuSse2 | kCpuSse41, PikeBlockSad4x4_c, PikeSampleSad16x16_sse2, PikeSampleSadFour8x8_sse2,
       PikeSampleSsd8x4_sse2, PikeBlockSadQuadrants16x16_sse2, PikeSampleSatd16x16_sse41,
       Sa8d16x16_sse2},
      {kCpuSse2 | kCpuAvx, PikeBlockSad4x4_c, PikeSampleSad16x16_sse2, PikeSampleSadFour8x8_sse2,
       PikeSampleSsd8x4_sse2, PikeBlockSadQuadrants16x16_sse2, PikeSampleSatd16x16_sse2,
       Sa8d16x16_avx},
      {0xFFFFFFFFu, PikeSampleSad4x4_mmx, PikeSampleSad16x16_avx2, PikeSampleSadFour8x8_sse2,
       PikeSampleSsd8x4_sse2, PikeBlockSadQuadrants16x16_sse2, PikeSampleSatd16x16_avx2,
       Sa8d16x16_avx},
  };
  for (const Expectation& c : cases) {
    SPikeFuncPtrList funcs = {};
    InitSampleCostFunctions(&funcs, c.flags);
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(funcs.pfSad[BLOCK_4x4], c.sad4x4);
    EXPECT_EQ(funcs.pfSad[BLOCK_16x16], c.sad16x16);
    EXPECT_EQ(funcs.pfSadFour[BLOCK_8x8], c.four8x8);
    EXPECT_EQ(funcs.pfSsd4x4Of8x4, c.ssd8x4);
    const bool sse2 = (c.flags & kCpuSse2) != 0;
    // The braces turn each function name into a pointer of the table's type, so both arms of the
    // conditional and both sides of the comparison agree in type.
    EXPECT_EQ(funcs.pfSsd4x4Of8x8, sse2 ? PSsdPartsFunc{PikeSampleSsdParts8x8_sse2}
                                        : PSsdPartsFunc{PikeBlockSsdParts8x8_c});
    EXPECT_EQ(funcs.pfSsd4x4Of16x16, sse2 ? PSsdPartsFunc{PikeSampleSsdParts16x16_sse2}
                                          : PSsdPartsFunc{PikeBlockSsdParts16x16_c});
    EXPECT_EQ(funcs.pfSad8x8Quads, c.quads);
    EXPECT_EQ(funcs.pfSatd[BLOCK_16x16], c.satd16x16);
    EXPECT_EQ(funcs.pfSa8d[BLOCK_16x16], c.sa8d);
    // SA8D exists for 16x16 alone, and the other sizes must be null for callers to detect that.
    EXPECT_EQ(funcs.pfSa8d[BLOCK_8x8], nullptr);
    EXPECT_EQ(funcs.pfSatd[BLOCK_8x4], PSampleCostFunc{SatdBlock8x4});
    if (c.flags & kCpuSse41) {  // AVX2 has no 4x4 SATD
      EXPECT_EQ(funcs.pfSatd[BLOCK_4x4], PSampleCostFunc{PikeSampleSatd4x4_sse41});
    }
    // These sizes must stay portable for every flag word, including the one with all bits set.
    EXPECT_EQ(funcs.pfSad[BLOCK_8x4], PSampleCostFunc{PikeBlockSad8x4_c});
    EXPECT_EQ(funcs.pfSad[BLOCK_4x8], PSampleCostFunc{PikeBlockSad4x8_c});
    EXPECT_EQ(funcs.pfSadFour[BLOCK_8x4], PikeBlockSadNeighboursFunc{PikeBlockSadNeighbours8x4_c});
  }
}

// The multi-candidate entries by flag word, from 16x16 to 4x8 in table order.
TEST(SampleCostTest, InstallsMultiCandidateSadsByFlagWordAndCacheLine) {
  using namespace PikeCommon;
  // Holds all levels up to AVX2 together, so the cases using it also check that later steps
  // override earlier ones.
  const uint32_t avx2 = kCpuMmx | kCpuMmxExt | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 |
                        kCpuSse41 | kCpuSse42 | kCpuAvx | kCpuAvx2;
  // The three-candidate entries are listed for every size. The four-candidate side is sampled at
  // 16x16, since both are installed in pairs.
  struct Expectation {
    uint32_t flags;
    PikeBlockSadCandidates3Func three[BLOCK_SIZE_ALL];
    PikeBlockSadCandidates4Func four_16x16;
  };
  // The first two cases differ only in the cache-line flag: the 16-wide entries stay AVX2, while
  // 8x16, 8x8 and 8x4 move from MMX to SSE2 without it. The SSE3 and SSSE3 cases check the levels
  // where the flag also matters to 16-wide blocks.
  const Expectation cases[] = {
      {avx2 | kCpuCacheLine64,
       {SadThreeRef16x16_avx2, SadThreeRef16x8_avx2, SadThreeRef8x16Cache64_mmx,
        SadThreeRef8x8Cache64_mmx, SadThreeRef4x4_mmx, SadThreeRef8x4_mmx, SadThreeRef4x8_mmx},
       SadFourRef16x16_avx2},
      {avx2,
       {SadThreeRef16x16_avx2, SadThreeRef16x8_avx2, SadThreeRef8x16_sse2, SadThreeRef8x8_sse2,
        SadThreeRef4x4_mmx, SadThreeRef8x4_sse2, SadThreeRef4x8_mmx},
       SadFourRef16x16_avx2},
      {kCpuMmxExt | kCpuSse2 | kCpuSse3 | kCpuCacheLine64,
       {SadThreeRef16x16_sse3, SadThreeRef16x8_sse3, SadThreeRef8x16Cache64_mmx,
        SadThreeRef8x8Cache64_mmx, SadThreeRef4x4_mmx, SadThreeRef8x4_mmx, SadThreeRef4x8_mmx},
       SadFourRef16x16_sse3},
      {kCpuMmxExt | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuCacheLine64,
       {SadThreeRef16x16Cache64_ssse3, SadThreeRef16x8Cache64_ssse3, SadThreeRef8x16Cache64_mmx,
        SadThreeRef8x8Cache64_mmx, SadThreeRef4x4_mmx, SadThreeRef8x4_mmx, SadThreeRef4x8_mmx},
       SadFourRef16x16Cache64_ssse3},
      {kCpuMmxExt | kCpuSse2 | kCpuSse3 | kCpuSsse3,
       {SadThreeRef16x16_ssse3, SadThreeRef16x8_ssse3, SadThreeRef8x16_sse2, SadThreeRef8x8_sse2,
        SadThreeRef4x4_mmx, SadThreeRef8x4_sse2, SadThreeRef4x8_mmx},
       SadFourRef16x16_ssse3},
      {0,
       {PikeBlockSadCandidates3_16x16_c, PikeBlockSadCandidates3_16x8_c,
        PikeBlockSadCandidates3_8x16_c, PikeBlockSadCandidates3_8x8_c,
        PikeBlockSadCandidates3_4x4_c, PikeBlockSadCandidates3_8x4_c,
        PikeBlockSadCandidates3_4x8_c},
       PikeBlockSadCandidates4_16x16_c},
  };
  for (const Expectation& c : cases) {
    SCOPED_TRACE(c.flags);
    SPikeFuncPtrList funcs = {};
    InitSampleCostFunctions(&funcs, c.flags);
    // The index printed on failure is the block size, and the trace above adds the flag word.
    for (int i = 0; i < BLOCK_SIZE_ALL; ++i) EXPECT_EQ(funcs.pfSadX3[i], c.three[i]) << i;
    EXPECT_EQ(funcs.pfSadX4[BLOCK_16x16], c.four_16x16);
  }
}

}  // namespace
}  // namespace PikeEnc
