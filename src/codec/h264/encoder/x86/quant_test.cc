/*
 * Compares the x86 quantisation, dequantisation and luma and chroma DC kernels with the encoder's
 * portable functions and requires equal 16-bit results. The parameterised suites walk tables that
 * pair a kernel with its CPU flags, and with its oracle where that differs from case to case. A
 * round fills one input, copies it where the kernel works in place, runs kernel and oracle on the
 * same rows, then compares outputs and, for guarded buffers, the guards. FillCoefficients and
 * FillRows both pick their input kind from the round number, so the round count decides which
 * mixes occur. Separate edge tests pin worked values that random input might not reach.
 */
#include "codec/h264/encoder/x86/quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::GuardedOutput;

// Rounds cycle through four coefficient kinds and two row kinds, so 3000 rounds give 750 of each
// coefficient kind. Both cycles start from the round number: where a test passes the same round to
// both fillers, the full-range and extreme coefficients meet random rows, and the small and sparse
// ones meet the encoder's tables.
constexpr int kRounds = 3000;

// Coefficients: random over the whole 16-bit range, small, or the extremes.
void FillCoefficients(int16_t* coefs, int count, int round, std::mt19937& random) {
  // One draw is taken per coefficient in each of the four kinds, so the generator advances by the
  // same amount whichever kind the round selects.
  for (int i = 0; i < count; ++i) {
    const uint32_t r = random();
    switch (round % 4) {
      case 0:
        coefs[i] = static_cast<int16_t>(r);
        break;
      case 1:
        // The remainder 0 to 600 is shifted to -300 to 300.
        coefs[i] = static_cast<int16_t>(static_cast<int32_t>(r % 601) - 300);
        break;
      case 2:
        coefs[i] = static_cast<int16_t>(r & 1 ? -32768 : 32767);
        break;
      default:
        // Three draws in four give zero; the fourth gives -30 to 30, which can be zero as well.
        // This leaves blocks where few levels survive quantisation.
        coefs[i] = static_cast<int16_t>(r % 4 == 0 ? static_cast<int32_t>(r % 61) - 30 : 0);
    }
  }
}

// Rounding rows and multipliers: the encoder's tables, or anything from 0 to 32767.
void FillRows(int16_t* rounding, int16_t* mf, int round, std::mt19937& random) {
  // A single QP is used for the whole row pair, so the table multipliers are eight entries of one
  // real row.
  const int qp = static_cast<int>(random() % PikeEnc::kQpCount);
  for (int i = 0; i < 8; ++i) {
    // The choice between row qp and row qp + 6 is drawn anew for each entry, so a rounding row can
    // mix the two. The rounding table must therefore have at least kQpCount + 6 rows. The mask in
    // the random case clears the sign bit, which keeps the value within 0 to 32767.
    rounding[i] = round % 2 ? PikeEnc::g_kiQuantRound4x4[qp + (random() % 2) * 6][i]
                            : static_cast<int16_t>(random() & 0x7FFF);
    // The random case can produce a multiplier of 0, so code that divides by an entry has to guard
    // against it.
    mf[i] = round % 2 ? PikeEnc::g_kiQuantMf4x4[qp][i] : static_cast<int16_t>(random() & 0x7FFF);
  }
}

typedef void (*QuantRowFunc)(int16_t*, const int16_t*, const int16_t*);
typedef void (*QuantFlatFunc)(int16_t*, int16_t, int16_t);
typedef void (*QuantMaxFunc)(int16_t*, const int16_t*, const int16_t*, int16_t*);

// One case per member; the kind says which of its signatures is set.
struct QuantCase {
  // Shown when the CPU lacks the needed flags and the case is skipped.
  const char* name;
  uint32_t flags;
  // Number of coefficients the kernel changes in place: 16 for one 4x4 block, 64 for four. It also
  // sizes the guarded buffers, so a count that is too small would make a correct kernel hit the
  // guards.
  int32_t count;
  // Exactly one kernel and oracle pair is set per case. The null defaults let a table entry stop
  // after its own pair, while entries for a later pair must spell out the nulls before it because
  // initialisation is by position.
  QuantRowFunc row_kernel = nullptr, row_oracle = nullptr;
  QuantFlatFunc flat_kernel = nullptr, flat_oracle = nullptr;
  QuantMaxFunc max_kernel = nullptr, max_oracle = nullptr;
};

const QuantCase kQuantCases[] = {
    {"quant4x4_sse2", kCpuSse2, 16, &QuantBlock4x4_sse2, &PikeEnc::Quant4x4_c},
    {"quant4x4_avx2", kCpuAvx2, 16, &QuantBlock4x4_avx2, &PikeEnc::Quant4x4_c},
    {"quant_four4x4_sse2", kCpuSse2, 64, &QuantFourBlocks4x4_sse2, &PikeEnc::QuantFour4x4_c},
    {"quant_four4x4_avx2", kCpuAvx2, 64, &QuantFourBlocks4x4_avx2, &PikeEnc::QuantFour4x4_c},
    {"quant_dc4x4_sse2", kCpuSse2, 16, nullptr, nullptr, &QuantDcBlock4x4_sse2,
     &PikeEnc::QuantFlat4x4_c},
    {"quant_dc4x4_avx2", kCpuAvx2, 16, nullptr, nullptr, &QuantDcBlock4x4_avx2,
     &PikeEnc::QuantFlat4x4_c},
    {"quant_four4x4_max_sse2", kCpuSse2, 64, nullptr, nullptr, nullptr, nullptr,
     &QuantFourBlocks4x4Max_sse2, &PikeEnc::QuantFour4x4Max_c},
    {"quant_four4x4_max_avx2", kCpuAvx2, 64, nullptr, nullptr, nullptr, nullptr,
     &QuantFourBlocks4x4Max_avx2, &PikeEnc::QuantFour4x4Max_c},
};

class QuantKernel : public ::testing::TestWithParam<QuantCase> {};

// Runs a case's kernel and oracle on equal copies of the input and compares coefficients and, for
// the third signature, the four block maxima.
TEST_P(QuantKernel, EqualsPortable) {
  const QuantCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (int round = 0; round < kRounds; ++round) {
    GuardedOutput<int16_t> got(static_cast<size_t>(c.count)), want(static_cast<size_t>(c.count));
    // Allocated for each case, though just the maximum kernels write here; for the others the
    // guard check on it passes trivially.
    GuardedOutput<int16_t> got_max(4), want_max(4);
    FillCoefficients(got.data(), c.count, round, random);
    // Kernel and oracle both overwrite their input, so the oracle needs its own copy, taken before
    // either one runs.
    std::copy(got.data(), got.data() + c.count, want.data());
    int16_t rounding[8], mf[8];
    FillRows(rounding, mf, round, random);
    // The first non-null kernel selects the signature; the last branch takes for granted that the
    // maximum pair is set.
    if (c.row_kernel) {
      c.row_kernel(got.data(), rounding, mf);
      c.row_oracle(want.data(), rounding, mf);
    } else if (c.flat_kernel) {
      // The flat signature takes one rounding value and one multiplier for the whole block, so
      // entry 0 of each row is enough.
      c.flat_kernel(got.data(), rounding[0], mf[0]);
      c.flat_oracle(want.data(), rounding[0], mf[0]);
    } else {
      c.max_kernel(got.data(), rounding, mf, got_max.data());
      c.max_oracle(want.data(), rounding, mf, want_max.data());
      for (int k = 0; k < 4; ++k) ASSERT_EQ(got_max[k], want_max[k]) << "round " << round;
    }
    // Checked before the values, so a write outside the buffer is reported as such and not as a
    // mismatch.
    ASSERT_TRUE(got.GuardsIntact() && got_max.GuardsIntact()) << "round " << round;
    for (int i = 0; i < c.count; ++i)
      ASSERT_EQ(got[i], want[i]) << "round " << round << " at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(X86, QuantKernel, ::testing::ValuesIn(kQuantCases),
                         kernel_check::CaseName());

// -32768 has magnitude 32768; magnitude plus rounding saturates at 65535 (a rounding value of
// 0xFFFF read as unsigned); a zero keeps a positive sign.
TEST(QuantKernelEdges, MagnitudeSaturationAndSign) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "quant_dc4x4_sse2");
  for (QuantFlatFunc kernel : {&QuantDcBlock4x4_sse2, &QuantDcBlock4x4_avx2}) {
    // The test needs SSE2 to start, but AVX2 is optional: without it the loop still checks the
    // SSE2 kernel, and this keeps the AVX2 one from being called.
    if (kernel == &QuantDcBlock4x4_avx2 && (kernel_check::DetectedCpuFlags() & kCpuAvx2) == 0)
      continue;
    // The twelve entries not listed are zero.
    int16_t coefs[16] = {-32768, 1, 0, -1};
    kernel(coefs, 0, 16384);
    // The magnitude has to be read as unsigned 16-bit. Clamping it to 32767 first would give 32767
    // * 16384 >> 16 = 8191, one short of the expected value.
    EXPECT_EQ(coefs[0], -8192);  // 32768 / 4
    EXPECT_EQ(coefs[2], 0);
    int16_t saturating[16] = {1000, -1000};
    // Without saturation 1000 + 65535 would wrap to 999 and give a level of 249, far from 16383.
    kernel(saturating, static_cast<int16_t>(-1), 16384);  // rounding 65535
    EXPECT_EQ(saturating[0], 16383);                      // 65535 * 16384 >> 16
    EXPECT_EQ(saturating[1], -16383);
  }
}

// Four blocks of which one is all zero: that block's maximum is 0 with the encoder's rows.
TEST(QuantKernelEdges, MaximumOfAnEmptyBlock) {
  // The rows come from the encoder because a large rounding value alone can make a level out of
  // zero: (0 + 32767) * 32767 >> 16 is 16383. With such rows an empty block would not have a
  // maximum of 0.
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "quant_four4x4_max_sse2");
  int16_t coefs[64] = {};
  coefs[0] = 500;
  // Position 5 of block 2, and the only non-zero value there. As it is negative, max[2] can be
  // positive only if the maximum is taken over magnitudes.
  coefs[16 * 2 + 5] = -900;
  int16_t max[4];
  QuantFourBlocks4x4Max_sse2(coefs, PikeEnc::g_kiQuantRound4x4[20], PikeEnc::g_kiQuantMf4x4[20],
                             max);
  EXPECT_GT(max[0], 0);
  EXPECT_EQ(max[1], 0);
  EXPECT_GT(max[2], 0);
  EXPECT_EQ(max[3], 0);
}

// Checks the chroma DC test and the chroma DC quantiser in the same round, on the same
// coefficients, rounding value and multiplier.
TEST(ChromaDcKernel, EqualsPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuMmxExt, "chroma_dc_mmx");
  std::mt19937 random(kernel_check::Seed());
  for (int round = 0; round < kRounds; ++round) {
    int16_t got[64], want[64];
    FillCoefficients(got, 64, round, random);
    std::copy(got, got + 64, want);
    const int16_t rounding = static_cast<int16_t>(random() & 0x7FFF);
    // The remainder is at most 32751, so the multiplier lies within 16 to 32767 and stays positive
    // as a 16-bit value.
    const int16_t mf = static_cast<int16_t>(16 + random() % (32768 - 16));
    GuardedOutput<int16_t> got_levels(4), got_copy(4), want_levels(4), want_copy(4);
    // The test member counts what the quantiser leaves; it is non-zero exactly when the
    // portable test says the DC must be coded.
    int16_t probe[64];
    // The test functions run on a separate copy, so that the comparison below can show they left
    // their input alone, and so that the quantiser still starts from the original values.
    std::copy(got, got + 64, probe);
    // Both results are reduced to zero or non-zero before comparing, since the kernel returns a
    // count and the portable function need not return the same number.
    ASSERT_EQ(ChromaDcHadamardQuantTest_mmx(probe, rounding, mf) != 0,
              PikeEnc::ChromaDcCheck_c(probe, rounding, mf) != 0)
        << "round " << round;
    ASSERT_TRUE(std::equal(probe, probe + 64, got));
    // Here the return values must be equal as numbers, unlike those of the test functions above.
    ASSERT_EQ(
        ChromaDcHadamardQuant_mmx(got, rounding, mf, got_levels.data(), got_copy.data()),
        PikeEnc::ChromaDcHadamardQuant_c(want, rounding, mf, want_levels.data(), want_copy.data()))
        << "round " << round;
    // Covers all 64 values: the DC positions must change as in the portable version, and the AC
    // coefficients between them must match too.
    ASSERT_TRUE(std::equal(got, got + 64, want)) << "round " << round;
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(got_levels[k], want_levels[k]) << "round " << round;
      ASSERT_EQ(got_copy[k], want_copy[k]) << "round " << round;
    }
    ASSERT_TRUE(got_levels.GuardsIntact() && got_copy.GuardsIntact());
  }
}

// Four equal DCs v transform to (4v, 0, 0, 0): with the multiplier 16384 (a quarter) the levels
// are (v, 0, 0, 0), and the DC inputs are cleared.
TEST(ChromaDcKernel, EqualDcsGiveOnlyTheFirstLevel) {
  MORVO_SKIP_UNLESS_CPU(kCpuMmxExt, "chroma_dc_mmx");
  int16_t coefs[64] = {};
  // The DC of block k sits at index 16 * k, that is 0, 16, 32 and 48.
  for (int k = 0; k < 4; ++k) coefs[16 * k] = -37;
  int16_t levels[4], copy[4];
  // The four DCs sum to -148, and 148 * 16384 >> 16 is exactly 37, so a rounding value of 0 loses
  // nothing. The return value 1 is the number of non-zero levels.
  EXPECT_EQ(ChromaDcHadamardQuant_mmx(coefs, 0, 16384, levels, copy), 1);
  EXPECT_EQ(levels[0], -37);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(levels[k], 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(coefs[16 * k], 0);
}

typedef void (*DequantFunc)(int16_t*, const int16_t*);

// Both signatures are the same here, so one function type serves kernel and oracle, and count
// gives the 16 or 64 levels scaled in place.
struct DequantCase {
  const char* name;
  DequantFunc kernel;
  DequantFunc oracle;
  int32_t count;
};

const DequantCase kDequantCases[] = {
    {"dequant4x4_sse2", &DequantBlock4x4_sse2, &PikeEnc::Dequant4x4_c, 16},
    {"dequant_four4x4_sse2", &DequantFourBlocks4x4_sse2, &PikeEnc::DequantFour4x4_c, 64},
};

class DequantKernel : public ::testing::TestWithParam<DequantCase> {};

// Any levels and factors: both keep the low 16 bits of the products.
TEST_P(DequantKernel, EqualsPortable) {
  const DequantCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (int round = 0; round < kRounds; ++round) {
    GuardedOutput<int16_t> got(static_cast<size_t>(c.count)), want(static_cast<size_t>(c.count));
    FillCoefficients(got.data(), c.count, round, random);
    std::copy(got.data(), got.data() + c.count, want.data());
    int16_t dq[8];
    // Each of the eight factors draws its own table row and column, so they need not belong
    // together. On even rounds they span the whole 16-bit range, negatives included, which makes
    // products overflow 16 bits.
    for (int16_t& f : dq)
      f = round % 2 ? PikeEnc::g_kiDequant4x4[random() % PikeEnc::kQpCount][random() % 8]
                    : static_cast<int16_t>(random());
    c.kernel(got.data(), dq);
    c.oracle(want.data(), dq);
    ASSERT_TRUE(got.GuardsIntact());
    for (int i = 0; i < c.count; ++i) ASSERT_EQ(got[i], want[i]) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(X86, DequantKernel, ::testing::ValuesIn(kDequantCases),
                         kernel_check::CaseName());

// Has no oracle member because both kernels are compared with the same portable function.
struct LumaDcCase {
  const char* name;
  uint32_t flags;
  void (*kernel)(int16_t*, const int16_t*);
};

const LumaDcCase kLumaDcCases[] = {
    {"luma_dc_hadamard_sse2", kCpuSse2, &LumaDcHadamard4x4_sse2},
    {"luma_dc_hadamard_avx2", kCpuAvx2, &LumaDcHadamard4x4_avx2},
};

class LumaDcHadamardKernel : public ::testing::TestWithParam<LumaDcCase> {};

TEST_P(LumaDcHadamardKernel, EqualsPortable) {
  const LumaDcCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  // Holds sixteen blocks of sixteen coefficients. The kernels take it as const and write to a
  // separate output, so kernel and oracle can share it without a copy.
  std::vector<int16_t> coefs(256);
  for (int round = 0; round < kRounds; ++round) {
    FillCoefficients(coefs.data(), 256, round, random);
    GuardedOutput<int16_t> got(16), want(16);
    c.kernel(got.data(), coefs.data());
    PikeEnc::LumaDcHadamard_c(want.data(), coefs.data());
    ASSERT_TRUE(got.GuardsIntact());
    for (int i = 0; i < 16; ++i) ASSERT_EQ(got[i], want[i]) << "round " << round;
  }
}

// Sixteen DCs of 30000 saturate to 32767; of v give 8v and zeros.
TEST_P(LumaDcHadamardKernel, SaturatesAndKeepsFlatDcs) {
  const LumaDcCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::vector<int16_t> coefs(256, 0);
  int16_t dc[16];
  // The first output is 8 * 30000 = 240000, well beyond 16 bits, so a kernel that wrapped instead
  // of saturating would fail the next check.
  for (int k = 0; k < 16; ++k) coefs[16 * k] = 30000;
  c.kernel(dc, coefs.data());
  EXPECT_EQ(dc[0], 32767);
  // The second pass reuses dc, so the zeros expected below must really be written over whatever
  // the first pass left. The first output is 8 * -5 = -40.
  for (int k = 0; k < 16; ++k) coefs[16 * k] = -5;
  c.kernel(dc, coefs.data());
  EXPECT_EQ(dc[0], -40);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(dc[i], 0);
}

INSTANTIATE_TEST_SUITE_P(X86, LumaDcHadamardKernel, ::testing::ValuesIn(kLumaDcCases),
                         kernel_check::CaseName());

TEST(LumaDcKernel, DequantHadamardEqualsPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "dequant_luma_dc_sse2");
  std::mt19937 random(kernel_check::Seed());
  for (int round = 0; round < kRounds; ++round) {
    GuardedOutput<int16_t> got(16), want(16);
    FillCoefficients(got.data(), 16, round, random);
    std::copy(got.data(), got.data() + 16, want.data());
    // Odd rounds take the first factor of table rows 12 to 51 and divide it by 4. Even rounds take
    // anything from 0 to 65535, so the scale has to be handled as more than a signed 16-bit value.
    const int32_t scale = round % 2 ? PikeEnc::g_kiDequant4x4[12 + random() % 40][0] >> 2
                                    : static_cast<int32_t>(random() % 65536);
    DequantLumaDcHadamard_sse2(got.data(), scale);
    PikeEnc::DequantLumaDcHadamard_c(want.data(), scale);
    ASSERT_TRUE(got.GuardsIntact());
    for (int i = 0; i < 16; ++i) ASSERT_EQ(got[i], want[i]) << "round " << round;
  }
}

// The intra 16x16 AC check: true exactly when the quantiser with its AC scan would count a
// non-zero AC level in one of the four quadrants, and when false it leaves the levels that scan
// would have written (all zero), else the levels untouched. Inputs: the usual coefficient kinds, and
// empty blocks with one or two values next to the quantiser's threshold (DC positions included,
// which never count).
TEST(AnyAcLevelKernel, MatchesTheQuantisersAcCounts) {
  std::mt19937 random(kernel_check::Seed());
  // The portable version is tested as well, so a CPU without AVX2 drops one kernel from the loop
  // below instead of skipping the whole test.
  const bool avx2 = (kernel_check::DetectedCpuFlags() & kCpuAvx2) != 0;
  std::vector<int16_t> coefs(256), quantised(256), levels(256);
  // Counts the rounds by expected answer, index 0 for false and 1 for true. Each must exceed 300
  // of the 3000, or the inputs no longer test both outcomes.
  int seen[2] = {0, 0};
  for (int round = 0; round < kRounds; ++round) {
    int16_t rounding[8], mf[8];
    FillRows(rounding, mf, round, random);
    if (round % 3 == 0) {
      FillCoefficients(coefs.data(), 256, round / 3, random);
    } else {
      std::fill(coefs.begin(), coefs.end(), 0);
      // Places one value on even rounds and two on odd ones; two draws of the same index leave
      // just one.
      for (int n = 0; n < 1 + round % 2; ++n) {
        const int i = static_cast<int>(random() % 256);
        // Random rows can hold a multiplier of 0, which would otherwise divide by zero on the next
        // line.
        const int32_t m = std::max<int32_t>(mf[i & 7], 1);
        // A level becomes 1 once (v + rounding) * m reaches 65536. With m = 16384 and rounding 1
        // the edge is 4 - 1 = 3: v = 3 gives 1 and v = 2 gives 0. The random offset of -2 to 2
        // lands on either side.
        const int32_t edge = 65536 / m - rounding[i & 7] + static_cast<int32_t>(random() % 5) - 2;
        // A large rounding value pushes the edge below 0 and a small multiplier pushes it above
        // 32767; the clamp keeps both v and -v within 16 bits.
        const int32_t v = std::clamp<int32_t>(edge, 0, 32767);
        coefs[static_cast<size_t>(i)] = static_cast<int16_t>(random() % 2 ? v : -v);
      }
    }
    // The reference quantiser overwrites its input, so it works on a copy and coefs stays
    // unquantised for the kernels.
    quantised = coefs;
    bool want = false;
    for (int q = 0; q < 4; ++q) {
      // The call runs for all four quadrants whatever the earlier ones returned, so levels is
      // completely filled when the comparison below uses it.
      want |= PikeEnc::QuantFour4x4AcScan_c(quantised.data() + 64 * q, levels.data() + 64 * q,
                                            rounding, mf) != 0;
    }
    ++seen[want];
    for (auto kernel : {&PikeEnc::AnyAcLevel16x16_c, &AnyAcLevel16x16_avx2}) {
      if (kernel == &AnyAcLevel16x16_avx2 && !avx2) continue;
      GuardedOutput<int16_t> got(256);
      // A non-zero pattern makes any write visible, which is how the check below tells untouched
      // levels from levels set to zero.
      std::fill(got.data(), got.data() + 256, int16_t{0x5A5A});
      ASSERT_EQ(kernel(coefs.data(), rounding, mf, got.data()), want) << "round " << round;
      ASSERT_TRUE(got.GuardsIntact()) << "round " << round;
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(got[i], want ? int16_t{0x5A5A} : levels[static_cast<size_t>(i)])
            << "round " << round << " at " << i;
      }
    }
  }
  // Both answers were exercised.
  EXPECT_GT(seen[0], kRounds / 10);
  EXPECT_GT(seen[1], kRounds / 10);
}

}  // namespace
}  // namespace PikeCommon
