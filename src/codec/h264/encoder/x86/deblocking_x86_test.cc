#include "codec/h264/encoder/x86/deblocking_x86.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "codec/h264/common/deblocking.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

// A kernel and its portable version on the same planes: (cb, cr, stride, alpha, beta, tc);
// luma kernels take cb as their plane and ignore cr.
typedef std::function<void(uint8_t*, uint8_t*, int32_t, int32_t, int32_t, const int8_t*)> Edge;

struct DeblockCase {
  const char* name;
  uint32_t flags;
  Edge kernel;
  Edge oracle;
};

Edge Luma(PikeDeblockLumaNormalFunc f) {
  return [f](uint8_t* p, uint8_t*, int32_t s, int32_t a, int32_t b, const int8_t* tc) {
    f(p, s, a, b, tc);
  };
}
Edge Luma(PikeDeblockLumaStrongFunc f) {
  return
      [f](uint8_t* p, uint8_t*, int32_t s, int32_t a, int32_t b, const int8_t*) { f(p, s, a, b); };
}
Edge Chroma(PikeDeblockChromaNormalFunc f) { return f; }
Edge Chroma(PikeDeblockChromaStrongFunc f) {
  return [f](uint8_t* cb, uint8_t* cr, int32_t s, int32_t a, int32_t b, const int8_t*) {
    f(cb, cr, s, a, b);
  };
}

const DeblockCase kDeblockCases[] = {
    {"luma_lt4_v_ssse3", kCpuSsse3, Luma(&DeblockLumaLt4V_ssse3),
     Luma(&DeblockLumaNormalHorEdge_c)},
    {"luma_eq4_v_ssse3", kCpuSsse3, Luma(&DeblockLumaEq4V_ssse3),
     Luma(&DeblockLumaStrongHorEdge_c)},
    {"luma_lt4_v_avx2", kCpuAvx2, Luma(&DeblockLumaLt4V_avx2), Luma(&DeblockLumaNormalHorEdge_c)},
    {"luma_eq4_v_avx2", kCpuAvx2, Luma(&DeblockLumaEq4V_avx2), Luma(&DeblockLumaStrongHorEdge_c)},
    {"luma_lt4_h_avx2", kCpuAvx2, Luma(&DeblockLumaLt4H_avx2), Luma(&DeblockLumaNormalVerEdge_c)},
    {"luma_eq4_h_avx2", kCpuAvx2, Luma(&DeblockLumaEq4H_avx2), Luma(&DeblockLumaStrongVerEdge_c)},
    {"chroma_lt4_v_ssse3", kCpuSsse3, Chroma(&DeblockChromaLt4V_ssse3),
     Chroma(&DeblockChromaNormalHorEdge_c)},
    {"chroma_eq4_v_ssse3", kCpuSsse3, Chroma(&DeblockChromaEq4V_ssse3),
     Chroma(&DeblockChromaStrongHorEdge_c)},
    {"chroma_lt4_h_ssse3", kCpuSsse3, Chroma(&DeblockChromaLt4H_ssse3),
     Chroma(&DeblockChromaNormalVerEdge_c)},
    {"chroma_eq4_h_ssse3", kCpuSsse3, Chroma(&DeblockChromaEq4H_ssse3),
     Chroma(&DeblockChromaStrongVerEdge_c)},
    {"chroma_lt4_v_avx2", kCpuAvx2, Chroma(&DeblockChromaLt4V_avx2),
     Chroma(&DeblockChromaNormalHorEdge_c)},
    {"chroma_eq4_v_avx2", kCpuAvx2, Chroma(&DeblockChromaEq4V_avx2),
     Chroma(&DeblockChromaStrongHorEdge_c)},
    {"chroma_lt4_h_avx2", kCpuAvx2, Chroma(&DeblockChromaLt4H_avx2),
     Chroma(&DeblockChromaNormalVerEdge_c)},
    {"chroma_eq4_h_avx2", kCpuAvx2, Chroma(&DeblockChromaEq4H_avx2),
     Chroma(&DeblockChromaStrongVerEdge_c)},
};

constexpr int32_t kStride = 32;
constexpr int32_t kRows = 24;

// A 32 x 24 area around an edge at row/column 8: samples near a random level with random
// steps, so every branch of the filters is taken somewhere. The steps come from a xorshift
// generator seeded from `random`, cheaper per sample than the Mersenne Twister.
std::vector<uint8_t> EdgeArea(std::mt19937& random) {
  std::vector<uint8_t> area(kStride * kRows);
  const int level = static_cast<int>(random() % 256);
  const int spread = 1 + static_cast<int>(random() % 40);
  uint32_t state = static_cast<uint32_t>(random()) | 1u;
  for (uint8_t& v : area) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const int s = level + static_cast<int>((state >> 8) % (2 * spread + 1)) - spread;
    v = static_cast<uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
  }
  return area;
}

// The limits of an MB edge and of its inner edges: alpha and beta, each 0 in some trials.
void RandomLimitPairs(int trial, std::mt19937& random, uint8_t alpha[2], uint8_t beta[2]) {
  for (int e = 0; e < 2; ++e) {
    alpha[e] = static_cast<uint8_t>(trial % 7 == e ? 0 : random() % 256);
    beta[e] = static_cast<uint8_t>(trial % 11 == e ? 0 : random() % 19);
  }
}

// tc values from -2 to 25: below 0 a segment is left alone.
template <size_t N>
void RandomTc(std::mt19937& random, int8_t (&tc)[N]) {
  for (int8_t& t : tc) t = static_cast<int8_t>(static_cast<int>(random() % 28) - 2);
}

class DeblockKernel : public ::testing::TestWithParam<DeblockCase> {};

TEST_P(DeblockKernel, EqualsPortable) {
  const DeblockCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (int trial = 0; trial < 5000; ++trial) {
    std::vector<uint8_t> cb = EdgeArea(random), cr = EdgeArea(random);
    std::vector<uint8_t> cb_want = cb, cr_want = cr;
    const int32_t alpha = trial % 50 == 0 ? 0 : static_cast<int32_t>(random() % 256);
    const int32_t beta = trial % 50 == 1 ? 0 : static_cast<int32_t>(random() % 19);
    int8_t tc[4];
    RandomTc(random, tc);
    const int32_t at = 8 * kStride + 8;
    c.kernel(cb.data() + at, cr.data() + at, kStride, alpha, beta, tc);
    c.oracle(cb_want.data() + at, cr_want.data() + at, kStride, alpha, beta, tc);
    ASSERT_EQ(cb, cb_want) << "trial " << trial << " alpha " << alpha << " beta " << beta;
    ASSERT_EQ(cr, cr_want) << "trial " << trial << " alpha " << alpha << " beta " << beta;
  }
}

INSTANTIATE_TEST_SUITE_P(X86, DeblockKernel, ::testing::ValuesIn(kDeblockCases),
                         kernel_check::CaseName());

// Both chroma edges of an MB in one call against the per-edge portable filters: the two edges
// with their own limits (either may be 0) and tc, edge 0 strong or normal.
TEST(DeblockChromaMbTest, VerEdgesEqualPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuAvx2, "chroma_mb_ver_avx2");
  std::mt19937 random(kernel_check::Seed());
  for (int trial = 0; trial < 5000; ++trial) {
    std::vector<uint8_t> cb = EdgeArea(random), cr = EdgeArea(random);
    std::vector<uint8_t> cb_want = cb, cr_want = cr;
    uint8_t alpha[2], beta[2];
    RandomLimitPairs(trial, random, alpha, beta);
    int8_t tc[8];
    RandomTc(random, tc);
    const bool strong = trial % 2 == 0;
    const int32_t at = 8 * kStride + 8;
    DeblockChromaMbVerEdges_avx2(cb.data() + at, cr.data() + at, kStride, alpha, beta, tc, strong);
    DeblockChromaMbVerEdges_c(cb_want.data() + at, cr_want.data() + at, kStride, alpha, beta, tc,
                              strong);
    ASSERT_EQ(cb, cb_want) << "trial " << trial;
    ASSERT_EQ(cr, cr_want) << "trial " << trial;
  }
}

// The four vertical luma edges of an MB in one call against the per-edge portable filters, at
// every column offset the area leaves room for: edge 0 strong or normal, each edge's own tc (an
// edge may be all -1, left alone), either pair of limits 0 at times.
TEST(DeblockLumaMbTest, VerEdgesEqualPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuAvx2, "luma_mb_ver_avx2");
  std::mt19937 random(kernel_check::Seed());
  for (int trial = 0; trial < 5000; ++trial) {
    std::vector<uint8_t> area = EdgeArea(random);
    std::vector<uint8_t> want = area;
    uint8_t alpha[2], beta[2];
    RandomLimitPairs(trial, random, alpha, beta);
    int8_t tc[16];
    RandomTc(random, tc);
    if (trial % 5 == 0) std::memset(tc + 4 * (1 + trial / 5 % 3), -1, 4);
    const bool strong = trial % 3 == 0;
    const int32_t at = 8 * kStride + 4 + trial % (kStride - 19);
    DeblockLumaMbVerEdges_avx2(area.data() + at, kStride, alpha, beta, tc, strong);
    DeblockLumaMbVerEdges_c(want.data() + at, kStride, alpha, beta, tc, strong);
    ASSERT_EQ(area, want) << "trial " << trial << " column " << at % kStride << " strong "
                          << strong;
  }
}

// The three inner vertical luma edges of an MB in one call against the per-edge portable
// filters, at every column offset the area leaves room for; an edge may be all -1.
TEST(DeblockLumaMbTest, InnerVerEdgesEqualPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuAvx2, "luma_mb_inner_ver_avx2");
  std::mt19937 random(kernel_check::Seed());
  for (int trial = 0; trial < 5000; ++trial) {
    std::vector<uint8_t> area = EdgeArea(random);
    std::vector<uint8_t> want = area;
    const int32_t alpha = trial % 50 == 0 ? 0 : static_cast<int32_t>(random() % 256);
    const int32_t beta = trial % 50 == 1 ? 0 : static_cast<int32_t>(random() % 19);
    int8_t tc[12];
    RandomTc(random, tc);
    if (trial % 5 == 0) std::memset(tc + 4 * (trial / 5 % 3), -1, 4);
    const int32_t at = 8 * kStride + trial % (kStride - 15);
    DeblockLumaMbInnerVerEdges_avx2(area.data() + at, kStride, alpha, beta, tc);
    DeblockLumaMbInnerVerEdges_c(want.data() + at, kStride, alpha, beta, tc);
    ASSERT_EQ(area, want) << "trial " << trial << " column " << at % kStride;
  }
}

// One luma line across a horizontal edge: p3..q3 as given, every column the same.
std::vector<uint8_t> LumaLines(const int (&line)[8]) {
  std::vector<uint8_t> area(16 * 8);
  for (int k = 0; k < 8; ++k)
    for (int x = 0; x < 16; ++x) area[k * 16 + x] = static_cast<uint8_t>(line[k]);
  return area;
}

// |p0 - q0| = (alpha >> 2) + 1 takes the 4- and 5-tap strong formulas; (alpha >> 2) + 2 only
// the 3-tap p0 and q0 ones.
TEST(DeblockLumaStrongTest, StrongThresholdPicksTheFormulas) {
  MORVO_SKIP_UNLESS_CPU(kCpuSsse3, "luma_eq4_v_ssse3");
  const int32_t alpha = 40, beta = 10;  // (alpha >> 2) + 1 = 11
  const int p3 = 60, p2 = 61, p1 = 62, p0 = 63, q1 = 75, q2 = 76, q3 = 77;
  {
    const int q0 = p0 + 11;
    std::vector<uint8_t> area = LumaLines({p3, p2, p1, p0, q0, q1, q2, q3});
    DeblockLumaEq4V_ssse3(area.data() + 4 * 16, 16, alpha, beta);
    EXPECT_EQ(area[3 * 16], (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    EXPECT_EQ(area[2 * 16], (p2 + p1 + p0 + q0 + 2) >> 2);
    EXPECT_EQ(area[1 * 16], (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    EXPECT_EQ(area[4 * 16], (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
  }
  {
    const int q0 = p0 + 12;
    std::vector<uint8_t> area = LumaLines({p3, p2, p1, p0, q0, q1, q2, q3});
    DeblockLumaEq4V_ssse3(area.data() + 4 * 16, 16, alpha, beta);
    EXPECT_EQ(area[3 * 16], (2 * p1 + p0 + q1 + 2) >> 2);
    EXPECT_EQ(area[2 * 16], p1);
    EXPECT_EQ(area[1 * 16], p2);
    EXPECT_EQ(area[4 * 16], (2 * q1 + q0 + p1 + 2) >> 2);
    EXPECT_EQ(area[5 * 16], q1);
  }
}

// tc0 -1 leaves its four lines; chroma tc 0 its two.
TEST(DeblockNormalTest, NegativeOrZeroClippingLeavesLines) {
  MORVO_SKIP_UNLESS_CPU(kCpuSsse3, "deblocking_ssse3");
  std::vector<uint8_t> luma = LumaLines({60, 61, 62, 63, 70, 71, 72, 73});
  const std::vector<uint8_t> before = luma;
  const int8_t tc0[4] = {-1, 3, -1, 3};
  DeblockLumaLt4V_ssse3(luma.data() + 4 * 16, 16, 40, 10, tc0);
  for (int k = 0; k < 8; ++k) {
    for (int x = 0; x < 16; ++x) {
      if (tc0[x / 4] < 0) {
        EXPECT_EQ(luma[k * 16 + x], before[k * 16 + x]) << k << "," << x;
      }
    }
  }
  EXPECT_NE(luma[3 * 16 + 4], before[3 * 16 + 4]);
  std::vector<uint8_t> cb(4 * 8), cr(4 * 8);
  for (int x = 0; x < 8; ++x) {
    for (int k = 0; k < 4; ++k)
      cb[k * 8 + x] = cr[k * 8 + x] = static_cast<uint8_t>(k < 2 ? 60 : 66);
  }
  const std::vector<uint8_t> cb_before = cb;
  const int8_t tc[4] = {0, 2, 0, 2};
  DeblockChromaLt4V_ssse3(cb.data() + 2 * 8, cr.data() + 2 * 8, 8, 40, 10, tc);
  for (int x = 0; x < 8; ++x) {
    const bool kept = tc[x / 2] == 0;
    EXPECT_EQ(cb[8 + x] == cb_before[8 + x], kept) << x;
    EXPECT_EQ(cr[16 + x] == cb_before[16 + x], kept) << x;
  }
}

TEST(NonZeroCountFlagsTest, CountsBecomeFlags) {
  uint8_t counts[kPikeNonZeroCountSize + 2];
  for (int i = 0; i < kPikeNonZeroCountSize + 2; ++i) counts[i] = static_cast<uint8_t>(i * 11);
  counts[3] = 1;
  counts[7] = 255;
  counts[kPikeNonZeroCountSize] = 200;  // past the array: untouched
  NonZeroCountFlags_sse2(counts);
  for (int i = 0; i < kPikeNonZeroCountSize; ++i) EXPECT_EQ(counts[i], i == 0 ? 0 : 1) << i;
  EXPECT_EQ(counts[kPikeNonZeroCountSize], 200);
}

// Random macroblocks of every kind the strengths depend on: flags of any byte value or sparse,
// vectors equal, at the threshold (3 and 4 apart in either component and direction) or at the
// ends of the range where a plain 16-bit difference would wrap; with and without the vector
// comparison. The entries of edge 0 keep their canary.
TEST(DeblockBsInternalTest, EqualsPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "bs_internal_sse2");
  std::mt19937 random(kernel_check::Seed());
  std::uniform_int_distribution<int> byte(0, 255), pick(0, 7), small(-6, 6);
  const int16_t extremes[] = {-32768, -32767, 32767, 32766, 0, 4, -4, 3};
  for (int round = 0; round < 20000; ++round) {
    uint8_t flags[16];
    int16_t mvs[32];
    const int kind = round % 4;
    for (int k = 0; k < 16; ++k) {
      flags[k] = kind == 0 ? static_cast<uint8_t>(byte(random)) : (pick(random) == 0 ? 1 : 0);
    }
    const int16_t base_x = static_cast<int16_t>(byte(random) * 8 - 1024);
    const int16_t base_y = static_cast<int16_t>(byte(random) * 8 - 1024);
    for (int k = 0; k < 16; ++k) {
      if (kind == 3) {
        mvs[2 * k] = extremes[pick(random)];
        mvs[2 * k + 1] = extremes[pick(random)];
      } else if (pick(random) < 3) {
        mvs[2 * k] = base_x;  // most blocks share the vector
        mvs[2 * k + 1] = base_y;
      } else {
        mvs[2 * k] = static_cast<int16_t>(base_x + small(random));
        mvs[2 * k + 1] = static_cast<int16_t>(base_y + small(random));
      }
    }
    for (bool compare : {false, true}) {
      uint8_t got[32], want[32];
      std::memset(got, 0xA5, sizeof(got));
      std::memset(want, 0xA5, sizeof(want));
      DeblockBsInternal4x4_sse2(flags, mvs, compare, got);
      DeblockBsInternal4x4_c(flags, mvs, compare, want);
      for (int k = 0; k < 32; ++k) {
        ASSERT_EQ(got[k], want[k]) << "round " << round << " compare " << compare << " entry " << k;
      }
    }
  }
}

// MB-edge strengths of both directions on random counts (mostly zero, so the vectors and
// references decide), vectors around a shared one, at the threshold and at the ends of the
// range, and reference indices that mostly agree.
TEST(DeblockBsEdgeTest, EqualsPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "bs_edge_sse2");
  std::mt19937 random(kernel_check::Seed());
  std::uniform_int_distribution<int> byte(0, 255), pick(0, 7), small(-6, 6), ref(-1, 2);
  const int16_t extremes[] = {-32768, -32767, 32767, 32766, 0, 4, -4, 3};
  for (int round = 0; round < 20000; ++round) {
    int8_t counts[2][16];
    int16_t mvs[2][32];
    int8_t refs[2][4];
    const int kind = round % 4;
    const int16_t base_x = static_cast<int16_t>(byte(random) * 8 - 1024);
    const int16_t base_y = static_cast<int16_t>(byte(random) * 8 - 1024);
    for (int m = 0; m < 2; ++m) {
      for (int k = 0; k < 16; ++k) {
        counts[m][k] = static_cast<int8_t>(kind == 0 ? byte(random) : (pick(random) == 0 ? 1 : 0));
        if (kind == 3) {
          mvs[m][2 * k] = extremes[pick(random)];
          mvs[m][2 * k + 1] = extremes[pick(random)];
        } else if (pick(random) < 3) {
          mvs[m][2 * k] = base_x;
          mvs[m][2 * k + 1] = base_y;
        } else {
          mvs[m][2 * k] = static_cast<int16_t>(base_x + small(random));
          mvs[m][2 * k + 1] = static_cast<int16_t>(base_y + small(random));
        }
      }
      for (int q = 0; q < 4; ++q)
        refs[m][q] = static_cast<int8_t>(pick(random) < 6 ? 0 : ref(random));
    }
    for (int direction = 0; direction < 2; ++direction) {
      uint8_t got[6], want[6];
      std::memset(got, 0xA5, sizeof(got));
      std::memset(want, 0xA5, sizeof(want));
      DeblockBsEdge_sse2(counts[0], counts[1], mvs[0], mvs[1], refs[0], refs[1], direction,
                         got + 1);
      DeblockBsEdge_c(counts[0], counts[1], mvs[0], mvs[1], refs[0], refs[1], direction, want + 1);
      for (int k = 0; k < 6; ++k) {
        ASSERT_EQ(got[k], want[k])
            << "round " << round << " direction " << direction << " entry " << k;
      }
    }
  }
}

}  // namespace
}  // namespace PikeCommon
