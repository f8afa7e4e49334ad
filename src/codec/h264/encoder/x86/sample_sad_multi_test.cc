/*
 * Checks the x86 multi-candidate SAD kernels against the portable C functions for the same block
 * size. A table pairs each three- and four-candidate kernel with its two oracles, and both test
 * bodies run once per table row, gated on the CPU flags of that row. The first body compares
 * results over sample patterns, strides and alignments and watches for writes outside the output;
 * the second feeds the largest possible differences, where the expected sums follow from the block
 * size alone.
 */
#include "codec/h264/encoder/x86/sample_sad_multi.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::GuardedOutput;
using kernel_check::SampleArea;

// One block size on one instruction set. Both kernels of a row share the flags and the size, and
// width and height must match the oracles, because they size the sample areas and give the
// expected sum in the full-scale test.
struct MultiSadCase {
  const char* name;
  uint32_t flags;
  PikeBlockSadCandidates3Func three;
  PikeBlockSadCandidates4Func four;
  PikeBlockSadCandidates3Func three_oracle;
  PikeBlockSadCandidates4Func four_oracle;
  int32_t width;
  int32_t height;
  bool three_writes_slot3;  // slot 3 becomes a copy of slot 2
};

// The flag for slot 3 belongs to the kernel, not to the instruction set: the plain SSSE3, AVX and
// AVX2 rows have it true, while the SSSE3 cache64 rows have it false.
const MultiSadCase kMultiSadCases[] = {
    {"sadx16x16_mmx", kCpuMmxExt, &SadThreeRef16x16_mmx, &SadFourRef16x16_mmx,
     &PikeBlockSadCandidates3_16x16_c, &PikeBlockSadCandidates4_16x16_c, 16, 16, false},
    {"sadx16x8_mmx", kCpuMmxExt, &SadThreeRef16x8_mmx, &SadFourRef16x8_mmx,
     &PikeBlockSadCandidates3_16x8_c, &PikeBlockSadCandidates4_16x8_c, 16, 8, false},
    {"sadx8x16_mmx", kCpuMmxExt, &SadThreeRef8x16_mmx, &SadFourRef8x16_mmx,
     &PikeBlockSadCandidates3_8x16_c, &PikeBlockSadCandidates4_8x16_c, 8, 16, false},
    {"sadx8x8_mmx", kCpuMmxExt, &SadThreeRef8x8_mmx, &SadFourRef8x8_mmx,
     &PikeBlockSadCandidates3_8x8_c, &PikeBlockSadCandidates4_8x8_c, 8, 8, false},
    {"sadx8x4_mmx", kCpuMmxExt, &SadThreeRef8x4_mmx, &SadFourRef8x4_mmx,
     &PikeBlockSadCandidates3_8x4_c, &PikeBlockSadCandidates4_8x4_c, 8, 4, false},
    {"sadx4x8_mmx", kCpuMmxExt, &SadThreeRef4x8_mmx, &SadFourRef4x8_mmx,
     &PikeBlockSadCandidates3_4x8_c, &PikeBlockSadCandidates4_4x8_c, 4, 8, false},
    {"sadx4x4_mmx", kCpuMmxExt, &SadThreeRef4x4_mmx, &SadFourRef4x4_mmx,
     &PikeBlockSadCandidates3_4x4_c, &PikeBlockSadCandidates4_4x4_c, 4, 4, false},
    {"sadx16x16_sse2", kCpuSse2, &SadThreeRef16x16_sse2, &SadFourRef16x16_sse2,
     &PikeBlockSadCandidates3_16x16_c, &PikeBlockSadCandidates4_16x16_c, 16, 16, false},
    {"sadx16x8_sse2", kCpuSse2, &SadThreeRef16x8_sse2, &SadFourRef16x8_sse2,
     &PikeBlockSadCandidates3_16x8_c, &PikeBlockSadCandidates4_16x8_c, 16, 8, false},
    {"sadx8x16_sse2", kCpuSse2, &SadThreeRef8x16_sse2, &SadFourRef8x16_sse2,
     &PikeBlockSadCandidates3_8x16_c, &PikeBlockSadCandidates4_8x16_c, 8, 16, false},
    {"sadx8x8_sse2", kCpuSse2, &SadThreeRef8x8_sse2, &SadFourRef8x8_sse2,
     &PikeBlockSadCandidates3_8x8_c, &PikeBlockSadCandidates4_8x8_c, 8, 8, false},
    {"sadx8x4_sse2", kCpuSse2, &SadThreeRef8x4_sse2, &SadFourRef8x4_sse2,
     &PikeBlockSadCandidates3_8x4_c, &PikeBlockSadCandidates4_8x4_c, 8, 4, false},
    {"sadx16x16_sse3", kCpuSse3, &SadThreeRef16x16_sse3, &SadFourRef16x16_sse3,
     &PikeBlockSadCandidates3_16x16_c, &PikeBlockSadCandidates4_16x16_c, 16, 16, false},
    {"sadx16x8_sse3", kCpuSse3, &SadThreeRef16x8_sse3, &SadFourRef16x8_sse3,
     &PikeBlockSadCandidates3_16x8_c, &PikeBlockSadCandidates4_16x8_c, 16, 8, false},
    {"sadx16x16_ssse3", kCpuSsse3, &SadThreeRef16x16_ssse3, &SadFourRef16x16_ssse3,
     &PikeBlockSadCandidates3_16x16_c, &PikeBlockSadCandidates4_16x16_c, 16, 16, true},
    {"sadx16x8_ssse3", kCpuSsse3, &SadThreeRef16x8_ssse3, &SadFourRef16x8_ssse3,
     &PikeBlockSadCandidates3_16x8_c, &PikeBlockSadCandidates4_16x8_c, 16, 8, true},
    {"sadx16x16_avx", kCpuAvx, &SadThreeRef16x16_avx, &SadFourRef16x16_avx,
     &PikeBlockSadCandidates3_16x16_c, &PikeBlockSadCandidates4_16x16_c, 16, 16, true},
    {"sadx16x8_avx", kCpuAvx, &SadThreeRef16x8_avx, &SadFourRef16x8_avx,
     &PikeBlockSadCandidates3_16x8_c, &PikeBlockSadCandidates4_16x8_c, 16, 8, true},
    {"sadx16x16_avx2", kCpuAvx2, &SadThreeRef16x16_avx2, &SadFourRef16x16_avx2,
     &PikeBlockSadCandidates3_16x16_c, &PikeBlockSadCandidates4_16x16_c, 16, 16, true},
    {"sadx16x8_avx2", kCpuAvx2, &SadThreeRef16x8_avx2, &SadFourRef16x8_avx2,
     &PikeBlockSadCandidates3_16x8_c, &PikeBlockSadCandidates4_16x8_c, 16, 8, true},
    {"sadx8x16cache64_mmx", kCpuMmxExt, &SadThreeRef8x16Cache64_mmx, &SadFourRef8x16Cache64_mmx,
     &PikeBlockSadCandidates3_8x16_c, &PikeBlockSadCandidates4_8x16_c, 8, 16, false},
    {"sadx8x8cache64_mmx", kCpuMmxExt, &SadThreeRef8x8Cache64_mmx, &SadFourRef8x8Cache64_mmx,
     &PikeBlockSadCandidates3_8x8_c, &PikeBlockSadCandidates4_8x8_c, 8, 8, false},
    {"sadx16x16cache64_ssse3", kCpuSsse3, &SadThreeRef16x16Cache64_ssse3,
     &SadFourRef16x16Cache64_ssse3, &PikeBlockSadCandidates3_16x16_c,
     &PikeBlockSadCandidates4_16x16_c, 16, 16, false},
    {"sadx16x8cache64_ssse3", kCpuSsse3, &SadThreeRef16x8Cache64_ssse3,
     &SadFourRef16x8Cache64_ssse3, &PikeBlockSadCandidates3_16x8_c, &PikeBlockSadCandidates4_16x8_c,
     16, 8, false},
};

class MultiSadKernel : public ::testing::TestWithParam<MultiSadCase> {};

// Candidates a few samples around a reference position, in a plane holding exactly that margin,
// at every plane alignment (so every candidate address modulo 64) and stride, negative included.
TEST_P(MultiSadKernel, EqualsPortable) {
  const MultiSadCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // Must be at least the largest row or column offset used in cand below, which is 4.
  constexpr int32_t kMargin = 4;
  // Seeded once per test, so the random fills differ from one iteration to the next but repeat for
  // the same seed.
  std::mt19937 random(kernel_check::Seed());
  for (kernel_check::Pattern pattern : kernel_check::kPatterns) {
    // The width passed here includes the margin on both sides: 16 + 2 * 4 = 24 samples for a
    // 16-wide block.
    for (int32_t stride : kernel_check::Strides(c.width + 2 * kMargin)) {
      for (int32_t alignment : kernel_check::AllAlignments()) {
        // The remainder lets the alignment of the current block drift against that of the plane:
        // plane alignment 20 goes with 3 here, and 40 with 6.
        SampleArea current(c.width, c.height, kPikeFixedSourceStride, alignment % 17, 0);
        SampleArea plane(c.width, c.height, stride, alignment, kMargin);
        current.Fill(pattern, false, random);
        plane.Fill(pattern, true, random);
        const intptr_t s = stride;
        const uint8_t* o = plane.origin();
        // Offsets as (column, row): (0, 0), (-4, -3), (3, 4) and (4, -4). Together they touch all
        // four edges of the margin. For a 16x16 block the last one covers columns 4 to 19 and rows
        // -4 to 11, and column 19 is the last the margin holds, so one sample further right would
        // be outside the plane.
        const uint8_t* cand[4] = {o, o - 4 - 3 * s, o + 3 + 4 * s, o + 4 - 4 * s};
        const std::string trace = std::string(kernel_check::PatternName(pattern)) + " stride " +
                                  std::to_string(stride) + " alignment " +
                                  std::to_string(alignment);
        uint32_t expected[4];
        c.four_oracle(current.origin(), cand[0], cand[1], cand[2], cand[3], s, expected);
        GuardedOutput<uint32_t> four(4);
        c.four(current.origin(), cand[0], cand[1], cand[2], cand[3], s, four.data());
        // Checked before the values, so a write beyond the four slots is reported as such.
        ASSERT_TRUE(four.GuardsIntact()) << trace;
        for (int k = 0; k < 4; ++k) ASSERT_EQ(four[k], expected[k]) << trace << " slot " << k;

        // Overwrites the sums of the four-candidate call; slot 3 of expected is not used from here
        // on.
        c.three_oracle(current.origin(), cand[0], cand[1], cand[2], s, expected);
        // Four slots for three results, so that a kernel's treatment of slot 3 can be seen as
        // well.
        GuardedOutput<uint32_t> three(4);
        // Has to be read before the kernel runs, since it is the reference for kernels that must
        // leave slot 3 alone.
        const uint32_t untouched = three[3];
        c.three(current.origin(), cand[0], cand[1], cand[2], s, three.data());
        ASSERT_TRUE(three.GuardsIntact()) << trace;
        for (int k = 0; k < 3; ++k) ASSERT_EQ(three[k], expected[k]) << trace << " slot " << k;
        // three[2] has already been compared with the oracle above, so a matching copy is also a
        // correct sum.
        ASSERT_EQ(three[3], c.three_writes_slot3 ? three[2] : untouched) << trace;
      }
    }
  }
}

// The largest sum is 255 * 16 * 16 = 65280 for a 16x16 block, which no longer fits a signed 16-bit
// lane; a 4x4 block reaches only 4080.
TEST_P(MultiSadKernel, FullScaleDifferenceDoesNotOverflow) {
  const MultiSadCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // Sized for the largest block in the table; smaller blocks read only part of the buffers.
  std::vector<uint8_t> black(16 * 16, 0), white(16 * 16, 255);
  uint32_t out[4];
  const uint8_t* w = white.data();
  c.four(black.data(), w, w, w, w, 16, out);
  for (uint32_t v : out) EXPECT_EQ(v, 255u * c.width * c.height);
  // An identical block sits between two full-scale ones, so any sum leaking from a neighbouring
  // candidate would show in slot 1. That slot still holds the full-scale value of the previous
  // call, so the zero has to come from this one.
  c.three(black.data(), w, black.data(), w, 16, out);
  EXPECT_EQ(out[1], 0u);
}

// A new kernel pair gets both tests by adding a row to the table.
INSTANTIATE_TEST_SUITE_P(X86, MultiSadKernel, ::testing::ValuesIn(kMultiSadCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
