/*
 * Checks the x86 intra predictors against the portable functions, which serve as oracles. One
 * table pairs each kernel with its oracle, and two parametrised tests run over it: one compares
 * whole predictions across patterns, strides and alignments, the other needs no oracle and feeds
 * flat neighbours. Two further tests use hand-made pictures whose results can be worked out on
 * paper, for the rounding of the 4x4 DC and the clipping of the plane modes.
 */
#include "codec/h264/encoder/x86/intra_pred.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/intra_pred.h"
#include "codec/h264/encoder/intra_prediction.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::GuardedOutput;
using kernel_check::SampleArea;

// `flags` holds all the CPU bits the kernel needs, and `size` sets both the bytes compared and the
// margin of the picture. `name` becomes part of the test name, so it must be unique and use only
// letters, digits and underscores.
struct IntraCase {
  const char* name;
  uint32_t flags;
  PikeIntraPredFunc kernel;
  PikeIntraPredFunc oracle;
  int32_t size;  // 4, 8 or 16
};

// The _mmx and _ssse3 rows of a diagonal mode share one oracle, which also holds the two kernels
// equal to each other.
const IntraCase kIntraCases[] = {
    {"v16x16_sse2", kCpuSse2, &PikeIntraPredV16x16_sse2, &PikeIntraPredV16x16_c, 16},
    {"h16x16_sse2", kCpuSse2, &PikeIntraPredH16x16_sse2, &PikeIntraPredH16x16_c, 16},
    {"dc16x16_sse2", kCpuSse2, &IntraPred16x16Dc_sse2, &PikeEnc::IntraPred16x16Dc_c, 16},
    {"plane16x16_sse2", kCpuSse2, &PikeIntraPredPlane16x16_sse2, &PikeIntraPredPlane16x16_c, 16},
    {"v8x8_sse2", kCpuSse2, &PikeIntraPredV8x8_sse2, &PikeIntraPredV8x8_c, 8},
    {"plane8x8_sse2", kCpuSse2, &PikeIntraPredPlane8x8_sse2, &PikeIntraPredPlane8x8_c, 8},
    {"chroma_dc_mmx", kCpuSse2, &IntraPredChroma8x8Dc_mmx, &PikeEnc::IntraPredChromaDc_c, 8},
    {"chroma_h_mmx", kCpuMmxExt, &IntraPredChroma8x8H_mmx, &PikeEnc::IntraPredChromaH_c, 8},
    {"v4x4_sse2", kCpuSse2, &IntraPred4x4V_sse2, &PikeEnc::IntraPred4x4V_c, 4},
    {"h4x4_sse2", kCpuSse2, &IntraPred4x4H_sse2, &PikeEnc::IntraPred4x4H_c, 4},
    {"dc4x4_sse2", kCpuSse2, &IntraPred4x4Dc_sse2, &PikeEnc::IntraPred4x4Dc_c, 4},
    {"ddl4x4_mmx", kCpuMmxExt, &IntraPred4x4Ddl_mmx, &PikeEnc::IntraPred4x4Ddl_c, 4},
    {"ddr4x4_mmx", kCpuMmxExt, &IntraPred4x4Ddr_mmx, &PikeEnc::IntraPred4x4Ddr_c, 4},
    {"vr4x4_mmx", kCpuMmxExt, &IntraPred4x4Vr_mmx, &PikeEnc::IntraPred4x4Vr_c, 4},
    {"hd4x4_mmx", kCpuMmxExt, &IntraPred4x4Hd_mmx, &PikeEnc::IntraPred4x4Hd_c, 4},
    {"vl4x4_mmx", kCpuMmxExt, &IntraPred4x4Vl_mmx, &PikeEnc::IntraPred4x4Vl_c, 4},
    {"hu4x4_mmx", kCpuMmxExt, &IntraPred4x4Hu_mmx, &PikeEnc::IntraPred4x4Hu_c, 4},
    {"ddl4x4_ssse3", kCpuSsse3, &IntraPred4x4Ddl_ssse3, &PikeEnc::IntraPred4x4Ddl_c, 4},
    {"ddr4x4_ssse3", kCpuSsse3, &IntraPred4x4Ddr_ssse3, &PikeEnc::IntraPred4x4Ddr_c, 4},
    {"vr4x4_ssse3", kCpuSsse3, &IntraPred4x4Vr_ssse3, &PikeEnc::IntraPred4x4Vr_c, 4},
    {"hd4x4_ssse3", kCpuSsse3, &IntraPred4x4Hd_ssse3, &PikeEnc::IntraPred4x4Hd_c, 4},
    {"vl4x4_ssse3", kCpuSsse3, &IntraPred4x4Vl_ssse3, &PikeEnc::IntraPred4x4Vl_c, 4},
    {"hu4x4_ssse3", kCpuSsse3, &IntraPred4x4Hu_ssse3, &PikeEnc::IntraPred4x4Hu_c, 4},
};

// Runs both on the same picture and compares the packed predictions and their canaries.
void ExpectSamePrediction(const IntraCase& c, SampleArea& picture, const std::string& trace) {
  const size_t bytes = static_cast<size_t>(c.size * c.size);
  GuardedOutput<uint8_t> got(bytes), want(bytes);
  c.kernel(got.data(), picture.origin(), picture.stride());
  c.oracle(want.data(), picture.origin(), picture.stride());
  // A failed ASSERT leaves only this helper; ForEachBlock then sees the failure after the call and
  // stops.
  ASSERT_TRUE(got.GuardsIntact()) << trace;
  for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(got[i], want[i]) << trace << " at " << i;
}

class IntraPredKernel : public ::testing::TestWithParam<IntraCase> {};

// The picture area is exactly the block and its neighbours (4x4: up to the top-right samples), so
// a read of anything else is reported by AddressSanitizer.
TEST_P(IntraPredKernel, EqualsPortable) {
  const IntraCase& c = GetParam();
  // The skip returns from the test body, so it has to come before the first kernel call, which
  // could otherwise execute an unsupported instruction.
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // The 4x4 diagonal modes read the row above up to x = 7, four samples past the block; the larger
  // blocks need one sample around them. Each case runs 6 patterns x 4 strides x 64 alignments =
  // 1536 blocks.
  const int32_t margin = c.size == 4 ? 4 : 1;
  kernel_check::ForEachBlock(c.size, c.size, margin,
                             [&](SampleArea& picture, const std::string& trace) {
                               ExpectSamePrediction(c, picture, trace);
                             });
}

// Flat neighbours of v give v everywhere, for every v (255 included: no three-tap overflow).
TEST_P(IntraPredKernel, FlatNeighboursGiveTheirValue) {
  const IntraCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // Steps of 15 end exactly on 255, giving 18 values. A plane of 255 has zero gradients and yields
  // (32 * 255 + 16) >> 5 = 255.
  for (int v = 0; v < 256; v += 15) {
    std::vector<uint8_t> picture(48 * 48, static_cast<uint8_t>(v));
    GuardedOutput<uint8_t> out(static_cast<size_t>(c.size * c.size));
    c.kernel(out.data(), picture.data() + 48 * 8 + 8, 48);
    for (int i = 0; i < c.size * c.size; ++i) ASSERT_EQ(out[i], v) << "v " << v << " at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(X86, IntraPredKernel, ::testing::ValuesIn(kIntraCases),
                         kernel_check::CaseName());

// The 4x4 DC rounds (sum + 4) >> 3: 8k + 4 gives k + 1, 8k + 3 gives k.
TEST(IntraPredDc4x4, RoundsHalfUp) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "dc4x4_sse2");
  for (const auto& [sum_extra, expected] : {std::pair<int, int>{4, 11}, {3, 10}}) {
    std::vector<uint8_t> picture(16 * 16, 10);  // eight neighbours of 10: 8k with k = 10
    // The block starts at row 4, column 4, so this is the sample above its first column. The sums
    // 84 and 83 give (84 + 4) >> 3 = 11 and (83 + 4) >> 3 = 10.
    picture[16 * 3 + 4] = static_cast<uint8_t>(10 + sum_extra);  // one top neighbour
    uint8_t out[16];
    IntraPred4x4Dc_sse2(out, picture.data() + 16 * 4 + 4, 16);
    for (uint8_t v : out) EXPECT_EQ(v, expected) << "sum 80 + " << sum_extra;
  }
}

// Steep gradients from a dark corner clip the plane predictions to 0 and to 255.
TEST(IntraPredPlane, ClipsToTheSampleRange) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "plane_sse2");
  for (const int size : {16, 8}) {
    std::vector<uint8_t> picture(32 * 32, 0);
    uint8_t* block = picture.data() + 32 * 8 + 8;
    // Dark first halves, bright second halves ending in 200: the ramps cross 0 and 255.
    for (int i = 0; i < size; ++i) {
      // For size 16 each gradient is 255 * 28 + 8 * 200 = 8740, so b = c = (5 * 8740 + 32) >> 6 =
      // 683, and a = 16 * 400 = 6400. The first sample is (6416 - 14 * 683) >> 5 = -99, clipped to
      // 0; the last is (6416 + 16 * 683) >> 5 = 542, clipped to 255.
      const uint8_t v = static_cast<uint8_t>(i < size / 2 ? 0 : (i == size - 1 ? 200 : 255));
      block[-32 + i] = v;
      block[32 * i - 1] = v;
    }
    uint8_t got[256], want[256];
    (size == 16 ? PikeIntraPredPlane16x16_sse2 : PikeIntraPredPlane8x8_sse2)(got, block, 32);
    (size == 16 ? PikeIntraPredPlane16x16_c : PikeIntraPredPlane8x8_c)(want, block, 32);
    // These two checks prove that the input really reaches both limits, which equality with the
    // oracle alone would not show.
    EXPECT_EQ(got[0], 0) << size;
    EXPECT_EQ(got[size * size - 1], 255) << size;
    for (int i = 0; i < size * size; ++i) ASSERT_EQ(got[i], want[i]) << size << " at " << i;
  }
}

}  // namespace
}  // namespace PikeCommon
