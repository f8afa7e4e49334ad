/*
 * Compares the fused residual kernels, which chain transform, quantisation, scan and scoring in
 * one call, with the encoder's portable versions. The skip score suite runs twice over its table:
 * first over generated block pairs, then over sources close to the prediction, where scores other
 * than a refusal are likely. The AC scan suite feeds coefficients directly and compares the packed
 * counts, the quantised coefficients and the scanned levels. Cases are skipped when the CPU lacks
 * their flags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/encoder/x86/quant.h"
#include "codec/h264/encoder/x86/transform.h"

namespace PikeCommon {
namespace {

using kernel_check::ForEachBlockPair;
using kernel_check::SampleArea;

typedef int32_t (*SkipScoreFunc)(const uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*,
                                 const int16_t*);

// One kernel with its portable counterpart; size gives both the width and the height of the
// compared block.
struct SkipScoreCase {
  const char* name;
  uint32_t flags;
  SkipScoreFunc kernel;
  SkipScoreFunc oracle;
  int32_t size;  // 8, or 16 for the luma macroblock
};

const SkipScoreCase kSkipScoreCases[] = {
    {"skip_four4x4_sse2", kCpuSse2, &SkipScoreFour4x4_sse2, &PikeEnc::SkipScoreFour4x4_c, 8},
    {"skip_four4x4_avx2", kCpuAvx2, &SkipScoreFour4x4_avx2, &PikeEnc::SkipScoreFour4x4_c, 8},
    {"skip_luma16x16_sse2", kCpuSse2, &SkipScoreLuma16x16_sse2, &PikeEnc::SkipScoreLuma16x16_c, 16},
    {"skip_luma16x16_avx2", kCpuAvx2, &SkipScoreLuma16x16_avx2, &PikeEnc::SkipScoreLuma16x16_c, 16},
    {"skip_chroma8x8_sse2", kCpuSse2, &SkipScoreChroma8x8_sse2, &PikeEnc::SkipScoreChroma8x8_c, 8},
    {"skip_chroma8x8_avx2", kCpuAvx2, &SkipScoreChroma8x8_avx2, &PikeEnc::SkipScoreChroma8x8_c, 8},
};

class SkipScoreKernel : public ::testing::TestWithParam<SkipScoreCase> {};

// Every pattern, alignment and stride, the quantiser's rows of a QP that steps through 0..51.
TEST_P(SkipScoreKernel, EqualsPortable) {
  const SkipScoreCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // Lives outside the callback, so the QP goes on stepping from one block pair to the next.
  int32_t qp = 0;
  ForEachBlockPair(c.size, c.size, 0, [&](SampleArea& a, SampleArea& b, const std::string& trace) {
    // 7 and 52 share no factor, so 52 successive pairs visit each QP once, starting at 7.
    qp = (qp + 7) % PikeEnc::kQpCount;
    const int16_t* rounding = PikeEnc::g_kiQuantRound4x4[qp];
    const int16_t* mf = PikeEnc::g_kiQuantMf4x4[qp];
    ASSERT_EQ(c.kernel(a.origin(), a.stride(), b.origin(), b.stride(), rounding, mf),
              c.oracle(a.origin(), a.stride(), b.origin(), b.stride(), rounding, mf))
        << trace << " qp " << qp;
  });
}

// Sources a few sparse steps away from the prediction, where the levels are mostly 0 and 1 and
// the scores and the DC test decide: every outcome (refused, zero, a positive score) must occur.
TEST_P(SkipScoreKernel, EqualsPortableNearThePrediction) {
  const SkipScoreCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  // Leaves 16 samples between rows, so a kernel that ignored the stride would read the wrong
  // samples.
  const int32_t kStride = c.size + 16;
  std::vector<uint8_t> src(static_cast<size_t>(c.size * kStride)),
      pred(static_cast<size_t>(c.size * kStride));
  int32_t refused = 0, zero = 0, positive = 0;
  for (int32_t round = 0; round < 20000; ++round) {
    const int32_t qp = static_cast<int32_t>(random() % PikeEnc::kQpCount);
    // Rows qp + 6 round up more: more levels of 1 at the same QP.
    const int16_t* rounding = PikeEnc::g_kiQuantRound4x4[qp + (round % 3 == 0 ? 6 : 0)];
    const int16_t* mf = PikeEnc::g_kiQuantMf4x4[qp];
    // The spread is 1 to 12 and the density 1 to 16 sixteenths, so a round ranges from a few
    // changes of one step to changes drawn for the whole block.
    const int32_t spread = 1 + static_cast<int32_t>(random() % 12);
    const uint32_t density = 1 + random() % 16;
    for (size_t i = 0; i < pred.size(); ++i) {
      pred[i] = static_cast<uint8_t>(random());
      int32_t v = pred[i];
      // The change lies between -spread and spread and may be zero.
      if (random() % 16 < density) v += static_cast<int32_t>(random() % (2 * spread + 1)) - spread;
      // Clamping keeps the source near the prediction at the ends of the range: 250 + 12 becomes
      // 255, where a plain narrowing would wrap to 6.
      src[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    // The oracle's result is kept because it also sorts the round into one of the three outcomes
    // counted below.
    const int32_t want = c.oracle(src.data(), kStride, pred.data(), kStride, rounding, mf);
    ASSERT_EQ(c.kernel(src.data(), kStride, pred.data(), kStride, rounding, mf), want)
        << "round " << round << " qp " << qp;
    refused += want < 0;
    zero += want == 0;
    positive += want > 0;
  }
  // These checks fail if a change to the inputs stops producing one of the outcomes, which would
  // otherwise go unnoticed while the kernels still agree.
  EXPECT_GT(refused, 0);
  EXPECT_GT(zero, 0);
  EXPECT_GT(positive, 0);
}

INSTANTIATE_TEST_SUITE_P(X86, SkipScoreKernel, ::testing::ValuesIn(kSkipScoreCases),
                         kernel_check::CaseName());

typedef uint32_t (*AcScanFunc)(int16_t*, int16_t*, const int16_t*, const int16_t*);

// Needs no oracle member, as both kernels are held against the same portable function.
struct AcScanCase {
  const char* name;
  uint32_t flags;
  AcScanFunc kernel;
};

const AcScanCase kAcScanCases[] = {
    {"quant_four4x4_ac_scan_sse2", kCpuSse2, &QuantFourBlocks4x4AcScan_sse2},
    {"quant_four4x4_ac_scan_avx2", kCpuAvx2, &QuantFourBlocks4x4AcScan_avx2},
};

class AcScanKernel : public ::testing::TestWithParam<AcScanCase> {};

// Coefficients over the whole 16-bit range, small ones, the extremes and sparse ones (where the
// counts and the DC's exclusion from them show), with the encoder's rows or any up to 32767.
TEST_P(AcScanKernel, EqualsPortable) {
  const AcScanCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  // The coefficient kind repeats every 4 rounds and the row kind every 3, so 12 rounds cover all
  // combinations of the two.
  for (int32_t round = 0; round < 4000; ++round) {
    kernel_check::GuardedOutput<int16_t> got(64), want(64), got_levels(64), want_levels(64);
    for (int32_t i = 0; i < 64; ++i) {
      const uint32_t r = random();
      int16_t v = 0;
      switch (round % 4) {
        case 0:
          v = static_cast<int16_t>(r);
          break;
        case 1:
          v = static_cast<int16_t>(static_cast<int32_t>(r % 601) - 300);
          break;
        case 2:
          v = static_cast<int16_t>(r & 1 ? -32768 : 32767);
          break;
        default:
          // Four draws in five give zero, the rest -40 to 40.
          v = static_cast<int16_t>(r % 5 == 0 ? static_cast<int32_t>(r % 81) - 40 : 0);
      }
      // Both buffers get the same value because kernel and oracle quantise in place.
      got.data()[i] = want.data()[i] = v;
    }
    int16_t rounding[8], mf[8];
    const int32_t qp = static_cast<int32_t>(random() % PikeEnc::kQpCount);
    for (int32_t i = 0; i < 8; ++i) {
      // Table rounding comes from row qp + 6 while the multiplier below stays at row qp, two
      // rounds out of three.
      rounding[i] = round % 3 ? PikeEnc::g_kiQuantRound4x4[qp + 6][i]
                              : static_cast<int16_t>(random() & 0x7FFF);
      mf[i] = round % 3 ? PikeEnc::g_kiQuantMf4x4[qp][i] : static_cast<int16_t>(random() & 0x7FFF);
    }
    // Packs four block counts into one word, so the single comparison below checks all four.
    const uint32_t counts = c.kernel(got.data(), got_levels.data(), rounding, mf);
    ASSERT_EQ(counts, PikeEnc::QuantFour4x4AcScan_c(want.data(), want_levels.data(), rounding, mf))
        << "round " << round;
    ASSERT_TRUE(got.GuardsIntact() && got_levels.GuardsIntact()) << "round " << round;
    for (int32_t i = 0; i < 64; ++i) {
      ASSERT_EQ(got[i], want[i]) << "round " << round << " coefficient " << i;
      ASSERT_EQ(got_levels[i], want_levels[i]) << "round " << round << " level " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, AcScanKernel, ::testing::ValuesIn(kAcScanCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
