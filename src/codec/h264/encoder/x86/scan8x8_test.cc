/*
 * Checks the 8x8 scan, last-non-zero and decimation-score kernels against portable functions and
 * against hand-worked blocks. Two tables pair each kernel with the CPU flag it needs, and the
 * parameterized tests run once per table row. Scan kernels are compared element by element with
 * one fixed portable scan, while count kernels carry their own oracle and block size in the row.
 * The last test stands outside the tables: it has literal expected results and does its own CPU
 * checks.
 */
#include "codec/h264/encoder/x86/scan8x8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::GuardedOutput;

// For the count kernels this runs each of the 17 densities at least 176 times (17 * 176 = 2992).
constexpr int kRounds = 3000;

typedef void (*ScanFunc)(int16_t*, const int16_t*);
typedef int32_t (*CountFunc)(const int16_t*);

// Levels as the encoder leaves them: mostly zeros, mostly +-1, now and then larger; with
// `density` in 1/16 of the positions non-zero.
void FillLevels(int16_t* levels, int count, uint32_t density, std::mt19937& random) {
  for (int i = 0; i < count; ++i) {
    const uint32_t r = random();
    // Size, sign and extra magnitude come from separate bits of r (0-5, 6, and 8 up), so they
    // don't influence one another. For r = 0x340 the low six bits are zero, the magnitude is 2 + 3
    // = 5 and bit 6 makes it positive. The magnitude is never 0, so a chosen position is truly
    // non-zero.
    const int16_t magnitude = static_cast<int16_t>(r % 64 == 0 ? 2 + (r >> 8) % 500 : 1);
    levels[i] =
        static_cast<int16_t>(random() % 16 < density ? ((r >> 6) & 1 ? magnitude : -magnitude) : 0);
  }
}

struct ScanCase {
  const char* name;
  uint32_t flags;
  ScanFunc kernel;
};

const ScanCase kScanCases[] = {
    {"zigzag_scan8x8_frame_sse2", kCpuSse2, &ZigzagScan8x8Frame_sse2},
    {"zigzag_scan8x8_frame_ssse3", kCpuSsse3, &ZigzagScan8x8Frame_ssse3},
};

class Scan8Kernel : public ::testing::TestWithParam<ScanCase> {};

// Any 16-bit values, the extremes included, move unchanged to their scan positions.
TEST_P(Scan8Kernel, EqualsPortable) {
  const ScanCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (int round = 0; round < kRounds; ++round) {
    int16_t coefs[64];
    for (int16_t& v : coefs) {
      const uint32_t r = random();
      // Odd rounds take the low 16 random bits; even rounds hold only the two extremes, which a
      // saturating or widening step would be most likely to alter.
      v = static_cast<int16_t>(round % 2 ? r : (r & 1 ? -32768 : 32767));
    }
    GuardedOutput<int16_t> got(64), want(64);
    c.kernel(got.data(), coefs);
    PikeEnc::ScanZigzag8x8_c(want.data(), coefs);
    ASSERT_TRUE(got.GuardsIntact()) << "round " << round;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], want[i]) << "round " << round << " at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(X86, Scan8Kernel, ::testing::ValuesIn(kScanCases),
                         kernel_check::CaseName());

struct CountCase {
  const char* name;
  uint32_t flags;
  CountFunc kernel;
  CountFunc oracle;
  int32_t count;
  bool decimation;  // the kernel caps a score of 6 or more at 9
};

// The _lzcnt rows ask for SSE4.2, not SSE2, because those kernels are built at that level despite
// their names.
const CountCase kCountCases[] = {
    {"coeff_last16_sse2", kCpuSse2, &CoeffLast16_sse2, &PikeEnc::LastNonZero16_c, 16, false},
    {"coeff_last16_sse2_lzcnt", kCpuSse42, &CoeffLast16_sse2_lzcnt, &PikeEnc::LastNonZero16_c, 16,
     false},
    {"coeff_last64_sse2", kCpuSse2, &CoeffLast64_sse2, &PikeEnc::LastNonZero64_c, 64, false},
    {"coeff_last64_sse2_lzcnt", kCpuSse42, &CoeffLast64_sse2_lzcnt, &PikeEnc::LastNonZero64_c, 64,
     false},
    {"coeff_last64_avx2", kCpuAvx2, &CoeffLast64_avx2, &PikeEnc::LastNonZero64_c, 64, false},
    {"decimate_score64_sse2", kCpuSse2, &DecimateScore64_sse2, &PikeEnc::DecimateScore64_c, 64,
     true},
    {"decimate_score64_avx2", kCpuAvx2, &DecimateScore64_avx2, &PikeEnc::DecimateScore64_c, 64,
     true},
};

class CountKernel : public ::testing::TestWithParam<CountCase> {
 protected:
  int32_t Expected(const int16_t* levels) const {
    const int32_t value = GetParam().oracle(levels);
    // Brings the oracle to the kernels' cap: levels at 0 and 1 sum to 3 + 3 = 6 and are expected
    // as 9. The flag matters because a last index of 6 or more, such as 40, must stay as it is.
    return GetParam().decimation && value >= 6 ? 9 : value;
  }
};

// Random blocks of every density (all-zero ones give -1 and 0), a lone non-zero at every
// position with every magnitude class, and the full 16-bit range with the extremes.
TEST_P(CountKernel, EqualsPortable) {
  const CountCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  std::vector<int16_t> levels(static_cast<size_t>(c.count));
  for (int round = 0; round < kRounds; ++round) {
    // Density 0 gives an all-zero block and 16 fills every position, since random() % 16 is always
    // below 16.
    FillLevels(levels.data(), c.count, static_cast<uint32_t>(round % 17), random);
    ASSERT_EQ(c.kernel(levels.data()), Expected(levels.data())) << "round " << round;
  }
  for (int position = 0; position < c.count; ++position) {
    // 2 is the smallest magnitude that forces a score of 9. -32768 and 32767 test the saturating
    // byte pack and the wrapping add in the magnitude checks.
    for (int16_t value : {1, -1, 2, -32768, 32767}) {
      std::fill(levels.begin(), levels.end(), 0);
      levels[static_cast<size_t>(position)] = value;
      ASSERT_EQ(c.kernel(levels.data()), Expected(levels.data())) << position << ": " << value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, CountKernel, ::testing::ValuesIn(kCountCases),
                         kernel_check::CaseName());

// (positions and values of the non-zero levels) -> coefficient-last and decimation score.
TEST(Count8x8KernelEdges, KnownBlocks) {
  struct Case {
    int16_t position[2], value[2];
    int32_t last, score;
  };
  const Case kCases[] = {
      {{3, 40}, {1, -1}, 40, 3},  // run 3 weighs 3, run 36 nothing
      {{0, 1}, {1, 1}, 1, 9},     // 3 + 3 = 6: kept only as "more than 5"
      {{0, 40}, {1, -1}, 40, 3},  // 3 + 0
      {{4, 9}, {1, 1}, 9, 4},     // 2 (run 4) + 2 (run 4)
      {{63, 63}, {-1, -1}, 63, 0}, {{20, 20}, {2, 2}, 20, 9}, {{0, 0}, {0, 0}, -1, 0},
  };
  // Entry i of each kernel array belongs to entry i of its flag array, and the loops below use
  // literal bounds, so a new kernel needs all three changed.
  const CountFunc kLast[] = {&CoeffLast64_sse2, &CoeffLast64_sse2_lzcnt, &CoeffLast64_avx2};
  const uint32_t kLastFlags[] = {kCpuSse2, kCpuSse42, kCpuAvx2};
  const CountFunc kScore[] = {&DecimateScore64_sse2, &DecimateScore64_avx2};
  const uint32_t kScoreFlags[] = {kCpuSse2, kCpuAvx2};
  const uint32_t cpu = kernel_check::DetectedCpuFlags();
  for (const Case& k : kCases) {
    alignas(32) int16_t levels[64] = {};
    // Equal positions write one level twice, which is how the table expresses a lone non-zero or,
    // with value 0, an empty block.
    for (int i = 0; i < 2; ++i) levels[k.position[i]] = k.value[i];
    for (int i = 0; i < 3; ++i) {
      // Passes over just this kernel, so the others are still checked on a CPU lacking one
      // feature.
      if ((cpu & kLastFlags[i]) == 0) continue;
      EXPECT_EQ(kLast[i](levels), k.last) << k.position[0] << " " << i;
    }
    for (int i = 0; i < 2; ++i) {
      if ((cpu & kScoreFlags[i]) == 0) continue;
      EXPECT_EQ(kScore[i](levels), k.score) << k.position[0] << " " << i;
    }
  }
}

}  // namespace
}  // namespace PikeCommon
