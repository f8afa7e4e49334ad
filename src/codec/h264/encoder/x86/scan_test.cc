/*
 * Runs the x86 scan, count, cost and CAVLC kernels beside their portable versions on random
 * blocks, then checks chosen blocks against results worked out by hand. FillLevels makes the
 * random blocks for both comparison tests. The scan and count kernels go through one parameterised
 * test driven by a table, while the CAVLC kernel has its own helpers because it fills several
 * outputs at once. Each test first checks the CPU flags its kernels need.
 */
#include "codec/h264/encoder/x86/scan.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/h264/encoder/cavlc_param_cal.h"
#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/cavlc_param.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::GuardedOutput;

constexpr int kRounds = 5000;

// Blocks as quantisation leaves them: mostly sparse, some dense, some with values past the
// 8-bit range (256, -32768 and the like) that must still count as non-zero.
void FillLevels(int16_t* levels, int round, std::mt19937& random) {
  // Outside the full rounds the density is 2..15 and about one position in that many is filled, so
  // blocks range from half full to nearly empty.
  const uint32_t density = round % 4 == 0 ? 1 : 2 + random() % 14;  // 1: every value non-zero
  for (int i = 0; i < 16; ++i) {
    const uint32_t r = random();
    int16_t v = 0;
    if (r % density == 0) {
      // Every third round takes 16 random bits, the full range of a coefficient; the others stay
      // within -3..3, where the value drawn may itself be 0.
      v = round % 3 == 0 ? static_cast<int16_t>(r >> 8)
                         : static_cast<int16_t>(static_cast<int32_t>((r >> 8) % 7) - 3);
      // Both values have a zero low byte, so a kernel that merely cut words to bytes would lose
      // them. Signed saturation packs 256 to 127 and -32768 to -128.
      if (round % 5 == 0 && v != 0) v = (r & 0x100) ? 256 : -32768;
    }
    levels[i] = v;
  }
}

typedef void (*ScanFunc)(int16_t*, const int16_t*);
typedef int32_t (*CountFunc)(const int16_t*);

// A row fills either the scan pair or the count pair; the test picks its branch by whether
// scan_kernel is null.
struct ScanCase {
  const char* name;
  uint32_t flags;
  ScanFunc scan_kernel = nullptr, scan_oracle = nullptr;
  CountFunc count_kernel = nullptr, count_oracle = nullptr;
};

// The initialisers are positional, so count rows must spell out two nullptrs to reach the count
// pair.
const ScanCase kScanCases[] = {
    {"zigzag4x4_sse2", kCpuSse2, &ScanZigzag4x4_sse2, &PikeEnc::ScanZigzag4x4_c},
    {"zigzag4x4_ssse3", kCpuSsse3, &ScanZigzag4x4_ssse3, &PikeEnc::ScanZigzag4x4_c},
    {"zigzag4x4_ac_sse2", kCpuSse2, &ScanZigzag4x4Ac_sse2, &PikeEnc::ScanZigzag4x4Ac_c},
    {"zigzag4x4_ac_ssse3", kCpuSsse3, &ScanZigzag4x4Ac_ssse3, &PikeEnc::ScanZigzag4x4Ac_c},
    {"nonzero_count_sse2", kCpuSse2, nullptr, nullptr, &NonZeroCount4x4_sse2,
     &PikeEnc::CountNonZero_c},
    {"nonzero_count_sse42", kCpuSse42, nullptr, nullptr, &NonZeroCount4x4_sse42,
     &PikeEnc::CountNonZero_c},
    {"single_coeff_cost_sse2", kCpuSse2, nullptr, nullptr, &SingleCoeffCost4x4_sse2,
     &PikeEnc::ZeroRunScore4x4_c},
};

class ScanKernel : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanKernel, EqualsPortable) {
  const ScanCase& c = GetParam();
  // Must come before any kernel call, as an instruction the CPU lacks would end the whole test
  // program.
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (int round = 0; round < kRounds; ++round) {
    alignas(16) int16_t block[16];
    FillLevels(block, round, random);
    if (c.scan_kernel) {
      GuardedOutput<int16_t> got(16), want(16);
      c.scan_kernel(got.data(), block);
      c.scan_oracle(want.data(), block);
      ASSERT_TRUE(got.GuardsIntact());
      for (int i = 0; i < 16; ++i) ASSERT_EQ(got[i], want[i]) << "round " << round;
    } else {
      ASSERT_EQ(c.count_kernel(block), c.count_oracle(block)) << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, ScanKernel, ::testing::ValuesIn(kScanCases),
                         kernel_check::CaseName());

// Each raster entry holds its own index, so an output value names the position it was read from.
// The AC scan drops entry 0 and moves the rest down one: ac[0] is 1, ac[14] is 15 and ac[15] is 0.
TEST(ScanKernelEdges, ZigzagOrderAndAcTail) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2 | kCpuSsse3, "zigzag4x4");
  int16_t raster[16];
  for (int i = 0; i < 16; ++i) raster[i] = static_cast<int16_t>(i);
  const int16_t kOrder[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  int16_t a[16], b[16], ac[16];
  ScanZigzag4x4_sse2(a, raster);
  ScanZigzag4x4_ssse3(b, raster);
  ScanZigzag4x4Ac_sse2(ac, raster);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(a[i], kOrder[i]);
    EXPECT_EQ(b[i], kOrder[i]);
    EXPECT_EQ(ac[i], i < 15 ? kOrder[i + 1] : 0);
  }
}

// Cost of single coefficients at scan positions 0 and 7/8: the table at their runs.
TEST(ScanKernelEdges, SingleCoefficientCosts) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "single_coeff_cost_sse2");
  const int32_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int p = 0; p < 16; ++p) {
    int16_t block[16] = {};
    // A lone coefficient at p has p zeros below it. For p = 3 the low table gives kRunCost[3] = 1,
    // and the empty upper byte gives gap 16 - 3 - 1 = 12, which costs 0.
    block[p] = -32768;
    EXPECT_EQ(SingleCoeffCost4x4_sse2(block), kRunCost[p]) << p;
  }
  int16_t pair[16] = {};
  // The pair straddles the two mask bytes, so its cost comes from the gap term: 8 - 7 - 1 = 0
  // zeros costs 3, while the 7 zeros below position 7 cost 0.
  pair[7] = pair[8] = 1;
  EXPECT_EQ(SingleCoeffCost4x4_sse2(pair), 3);
  int16_t empty[16] = {};
  EXPECT_EQ(SingleCoeffCost4x4_sse2(empty), 0);
  EXPECT_EQ(NonZeroCount4x4_sse2(empty), 0);
}

// The CAVLC parameters of one block.
struct CavlcResult {
  int32_t result = 0;
  // No block has -1 non-zeros, so a count that was never written shows up.
  int32_t count = -1;
  GuardedOutput<uint8_t> runs{18};
  GuardedOutput<int16_t> levels{19};
};

typedef int32_t (*CavlcFunc)(const int16_t*, uint8_t*, int16_t*, int32_t*, int32_t);

void RunCavlc(CavlcFunc f, const int16_t* coefs, int32_t end_index, CavlcResult* out) {
  out->result = f(coefs, out->runs.data(), out->levels.data(), &out->count, end_index);
}

// Runs the kernel and the portable operation and compares count, result, listed levels, runs
// 0..15 and the canaries past the buffers' documented room.
void ExpectSameCavlc(const int16_t* coefs, int32_t end_index, const std::string& trace) {
  CavlcResult got, want;
  RunCavlc(&CavlcParamCal_sse42, coefs, end_index, &got);
  RunCavlc(&PikeEnc::CavlcParamCal_c, coefs, end_index, &want);
  ASSERT_EQ(got.result, want.result) << trace;
  ASSERT_EQ(got.count, want.count) << trace;
  // Counts are already known to be equal here, so one bound serves both lists; levels past the
  // count are not compared.
  for (int k = 0; k < want.count; ++k) ASSERT_EQ(got.levels[k], want.levels[k]) << trace;
  for (int k = 0; k < 16; ++k) ASSERT_EQ(got.runs[k], want.runs[k]) << trace << " run " << k;
  ASSERT_TRUE(got.runs.GuardsIntact() && got.levels.GuardsIntact()) << trace;
}

TEST(CavlcParamKernel, EqualsPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse42, "cavlc_param_sse42");
  std::mt19937 random(kernel_check::Seed());
  for (int round = 0; round < kRounds; ++round) {
    alignas(16) int16_t block[16];
    FillLevels(block, round, random);
    // A failed ASSERT returns only from the helper, so the wrapper is needed to stop this loop
    // too.
    ASSERT_NO_FATAL_FAILURE(ExpectSameCavlc(block, 15, "end 15 round " + std::to_string(round)));
    // Positions 4..15 stay filled, so this also checks that the kernel ignores what lies past the
    // end index.
    ASSERT_NO_FATAL_FAILURE(ExpectSameCavlc(block, 3, "end 3 round " + std::to_string(round)));
    // Changes the block, so it has to follow the two runs above that use the full one.
    block[15] = 0;  // an AC block's 16th entry
    ASSERT_NO_FATAL_FAILURE(ExpectSameCavlc(block, 14, "end 14 round " + std::to_string(round)));
  }
}

TEST(CavlcParamKernel, Edges) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse42, "cavlc_param_sse42");
  alignas(16) int16_t block[16] = {};
  CavlcResult r;
  RunCavlc(&CavlcParamCal_sse42, block, 15, &r);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.count, 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(r.runs[k], 0);

  // The result counts the zeros below the highest non-zero: 15 here, all of them in the single
  // run.
  block[15] = 7;
  RunCavlc(&CavlcParamCal_sse42, block, 15, &r);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.runs[0], 15);
  EXPECT_EQ(r.result, 15);

  // Levels are listed from the highest position down, so 7 comes before -1000. The 14 zeros
  // between them form runs[0], and nothing lies below position 0.
  block[0] = -1000;  // reported in full
  RunCavlc(&CavlcParamCal_sse42, block, 15, &r);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.levels[0], 7);
  EXPECT_EQ(r.levels[1], -1000);
  EXPECT_EQ(r.runs[0], 14);
  EXPECT_EQ(r.runs[1], 0);
  EXPECT_EQ(r.result, 14);

  // End index 3 ignores positions 4..15.
  for (int i = 4; i < 16; ++i) block[i] = 300;
  // Within 0..3 the block is now -1000, 0, 5, 0: two levels with one zero between them. The zero
  // at position 3 lies above the highest non-zero and is not counted.
  block[2] = 5;
  RunCavlc(&CavlcParamCal_sse42, block, 3, &r);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.levels[0], 5);
  EXPECT_EQ(r.levels[1], -1000);
  EXPECT_EQ(r.runs[0], 1);
  EXPECT_EQ(r.result, 1);

  // A full block has no zeros, so the runs and the result are 0 and the levels come out as 16 down
  // to 1.
  for (int i = 0; i < 16; ++i) block[i] = static_cast<int16_t>(i + 1);
  RunCavlc(&CavlcParamCal_sse42, block, 15, &r);
  EXPECT_EQ(r.count, 16);
  EXPECT_EQ(r.result, 0);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(r.levels[k], 16 - k);
    EXPECT_EQ(r.runs[k], 0);
  }
}

}  // namespace
}  // namespace PikeCommon
