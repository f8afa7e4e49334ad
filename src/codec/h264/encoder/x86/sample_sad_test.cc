/*
 * Runs x86 block-difference kernels over many block pairs and requires exactly the numbers the
 * portable C functions give. Each family has a table whose rows pair a kernel with the CPU flag it
 * needs, and a parameterised test that runs once per row. A test first skips when the CPU lacks
 * the flag, then ForEachBlockPair hands its lambda one source and one reference area at a time,
 * and kernel and portable function get the same pointers and strides. Kernels that write several
 * values do so into a GuardedOutput, whose guards are checked before the values. Two tests instead
 * use constant blocks with sums worked out by hand, so they do not depend on the portable code.
 */
#include "codec/h264/encoder/x86/sample_sad.h"

#include <gtest/gtest.h>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/encoder/sample_cost.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::ForEachBlockPair;
using kernel_check::GuardedOutput;
using kernel_check::SampleArea;

// One kernel and the portable function it must match. Width and height size the sample areas, so
// they have to agree with the block size built into both functions.
struct SadCase {
  const char* name;
  uint32_t flags;
  PikeBlockSadFunc kernel;
  PikeBlockSadFunc oracle;
  int32_t width;
  int32_t height;
};

const SadCase kSadCases[] = {
    {"sad4x4_mmx", kCpuMmxExt, &PikeSampleSad4x4_mmx, &PikeBlockSad4x4_c, 4, 4},
    {"sad8x8_sse2", kCpuSse2, &PikeSampleSad8x8Shifted_sse2, &PikeBlockSad8x8_c, 8, 8},
    {"sad16x8_sse2", kCpuSse2, &PikeSampleSad16x8_sse2, &PikeBlockSad16x8_c, 16, 8},
    {"sad8x16_sse2", kCpuSse2, &PikeSampleSad8x16_sse2, &PikeBlockSad8x16_c, 8, 16},
    {"sad16x16_sse2", kCpuSse2, &PikeSampleSad16x16_sse2, &PikeBlockSad16x16_c, 16, 16},
    {"sad16x8_avx2", kCpuAvx2, &PikeSampleSad16x8_avx2, &PikeBlockSad16x8_c, 16, 8},
    {"sad16x16_avx2", kCpuAvx2, &PikeSampleSad16x16_avx2, &PikeBlockSad16x16_c, 16, 16},
};

// Every TEST_P on this fixture runs for every row of kSadCases, so a new row gets both the
// comparison and the full-scale check.
class SadKernel : public ::testing::TestWithParam<SadCase> {};

TEST_P(SadKernel, EqualsPortable) {
  const SadCase& c = GetParam();
  // Has to come before any call through c.kernel: executing an instruction the CPU does not have
  // would kill the whole test program instead of skipping one case.
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  ForEachBlockPair(c.width, c.height, 0,
                   [&](SampleArea& s, SampleArea& r, const std::string& trace) {
                     // A failing ASSERT returns from the lambda only, not from the test body, and
                     // it needs the lambda to return void.
                     ASSERT_EQ(c.kernel(s.origin(), s.stride(), r.origin(), r.stride()),
                               c.oracle(s.origin(), s.stride(), r.origin(), r.stride()))
                         << trace;
                   });
}

// Checks the largest possible sum without consulting the oracle, so an error shared by kernel and
// portable code would still show. A 16x16 block gives 255 * 256 = 65280, close to the 65535 limit
// of an unsigned 16-bit sum and beyond the signed one; a 4x4 block gives 4080.
TEST_P(SadKernel, FullScaleDifference) {
  const SadCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // One 16x16 buffer with stride 16 serves every size in the table; smaller kernels read its top
  // left corner. A larger block size would need larger buffers here.
  std::vector<uint8_t> white(16 * 16, 255), black(16 * 16, 0);
  EXPECT_EQ(c.kernel(white.data(), 16, black.data(), 16), 255u * c.width * c.height);
  EXPECT_EQ(c.kernel(white.data(), 16, white.data(), 16), 0u);
}

INSTANTIATE_TEST_SUITE_P(X86, SadKernel, ::testing::ValuesIn(kSadCases), kernel_check::CaseName());

// These kernels take pointer-sized strides. The type must match their declarations exactly, since
// calling through a different function pointer type is undefined; the strides are converted at the
// call.
typedef uint32_t (*PixelSadFunc)(const uint8_t*, intptr_t, const uint8_t*, intptr_t);

// Kernel and oracle have separate pointer types here, which is why these rows do not go into
// kSadCases.
struct PixelSadCase {
  const char* name;
  uint32_t flags;
  PixelSadFunc kernel;
  PikeBlockSadFunc oracle;
  int32_t width;
  int32_t height;
};

const PixelSadCase kPixelSadCases[] = {
    {"pixelsad16x16_sse2", kCpuSse2, &PixelSad16x16_sse2, &PikeBlockSad16x16_c, 16, 16},
    {"pixelsad16x8_sse2", kCpuSse2, &PixelSad16x8_sse2, &PikeBlockSad16x8_c, 16, 8},
    {"pixelsad8x16_mmx2", kCpuMmxExt, &PixelSad8x16_mmx2, &PikeBlockSad8x16_c, 8, 16},
    {"pixelsad8x8_mmx2", kCpuMmxExt, &PixelSad8x8_mmx2, &PikeBlockSad8x8_c, 8, 8},
};

class PixelSadKernel : public ::testing::TestWithParam<PixelSadCase> {};

TEST_P(PixelSadKernel, EqualsPortable) {
  const PixelSadCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  ForEachBlockPair(c.width, c.height, 0,
                   [&](SampleArea& s, SampleArea& r, const std::string& trace) {
                     ASSERT_EQ(c.kernel(s.origin(), s.stride(), r.origin(), r.stride()),
                               c.oracle(s.origin(), s.stride(), r.origin(), r.stride()))
                         << trace;
                   });
}

INSTANTIATE_TEST_SUITE_P(X86, PixelSadKernel, ::testing::ValuesIn(kPixelSadCases),
                         kernel_check::CaseName());

// Holds no size and no oracle: the width follows from the block count the test chooses, and every
// row is compared with PikeBlockSad8x8Row_c.
struct SadRowCase {
  const char* name;
  uint32_t flags;
  PikeBlockSad8x8RowFunc kernel;
};

const SadRowCase kSadRowCases[] = {
    {"sad8x8row_sse2", kCpuSse2, &PikeSampleSad8x8Row_sse2},
    {"sad8x8row_avx2", kCpuAvx2, &PikeSampleSad8x8Row_avx2},
};

class SadRowKernel : public ::testing::TestWithParam<SadRowCase> {};

// Rows of one to nine blocks, and of 12, 13 and 16: whole groups of two, four and eight blocks
// and every remainder after them. The areas hold exactly the row, so a read past its last
// block is reported.
TEST_P(SadRowKernel, EqualsPortableForEveryBlockCount) {
  const SadRowCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  for (const int32_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16}) {
    ForEachBlockPair(8 * count, 8, 0, [&](SampleArea& s, SampleArea& r, const std::string& trace) {
      // Sized to count and not to the maximum of 16, so that a kernel storing a whole vector of
      // results after a short remainder disturbs the guards.
      GuardedOutput<uint32_t> out(count);
      // Room for the largest count in the list above; a count over 16 would overflow it.
      uint32_t expected[16];
      c.kernel(s.origin(), s.stride(), r.origin(), r.stride(), count, out.data());
      PikeBlockSad8x8Row_c(s.origin(), s.stride(), r.origin(), r.stride(), count, expected);
      ASSERT_TRUE(out.GuardsIntact()) << trace << " count " << count;
      for (int32_t i = 0; i < count; ++i)
        ASSERT_EQ(out[i], expected[i]) << trace << " count " << count << " block " << i;
    });
    // The ASSERTs leave only the lambda, so without this check the remaining counts would still
    // run after a failure.
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(X86, SadRowKernel, ::testing::ValuesIn(kSadRowCases),
                         kernel_check::CaseName());

struct SadFourCase {
  const char* name;
  uint32_t flags;
  PikeBlockSadNeighboursFunc kernel;
  PikeBlockSadNeighboursFunc oracle;
  int32_t width;
  int32_t height;
};

const SadFourCase kSadFourCases[] = {
    {"sadfour16x16_sse2", kCpuSse2, &PikeSampleSadFour16x16_sse2, &PikeBlockSadNeighbours16x16_c,
     16, 16},
    {"sadfour16x8_sse2", kCpuSse2, &PikeSampleSadFour16x8_sse2, &PikeBlockSadNeighbours16x8_c, 16,
     8},
    {"sadfour8x16_sse2", kCpuSse2, &PikeSampleSadFour8x16_sse2, &PikeBlockSadNeighbours8x16_c, 8,
     16},
    {"sadfour8x8_sse2", kCpuSse2, &PikeSampleSadFour8x8_sse2, &PikeBlockSadNeighbours8x8_c, 8, 8},
    {"sadfour4x4_sse2", kCpuSse2, &PikeSampleSadFour4x4_sse2, &PikeBlockSadNeighbours4x4_c, 4, 4},
    {"sadfour16x16_avx2", kCpuAvx2, &PikeSampleSadFour16x16_avx2, &PikeBlockSadNeighbours16x16_c,
     16, 16},
    {"sadfour16x8_avx2", kCpuAvx2, &PikeSampleSadFour16x8_avx2, &PikeBlockSadNeighbours16x8_c, 16,
     8},
};

class SadFourKernel : public ::testing::TestWithParam<SadFourCase> {};

// The reference is read one sample around the block; the areas hold exactly that margin.
TEST_P(SadFourKernel, EqualsPortable) {
  const SadFourCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // The last argument is the margin in samples, 1 here where the other families pass 0. Around a
  // 16x16 block it makes 18 by 18 readable samples.
  ForEachBlockPair(c.width, c.height, 1,
                   [&](SampleArea& s, SampleArea& r, const std::string& trace) {
                     GuardedOutput<uint32_t> out(4);
                     uint32_t expected[4];
                     c.kernel(s.origin(), s.stride(), r.origin(), r.stride(), out.data());
                     c.oracle(s.origin(), s.stride(), r.origin(), r.stride(), expected);
                     ASSERT_TRUE(out.GuardsIntact()) << trace;
                     // The values are compared by index, so the kernel must also store its four
                     // neighbours in the oracle's order.
                     for (int i = 0; i < 4; ++i)
                       ASSERT_EQ(out[i], expected[i]) << trace << " neighbour " << i;
                   });
}

INSTANTIATE_TEST_SUITE_P(X86, SadFourKernel, ::testing::ValuesIn(kSadFourCases),
                         kernel_check::CaseName());

struct SsdPartsCase {
  const char* name;
  uint32_t flags;
  PikeBlockSsdPartsFunc kernel;
  PikeBlockSsdPartsFunc oracle;
  int32_t width;
  int32_t height;
};

const SsdPartsCase kSsdPartsCases[] = {
    {"ssd8x4_sse2", kCpuSse2, &PikeSampleSsd8x4_sse2, &PikeBlockSsdParts8x4_c, 8, 4},
    {"ssd8x8_sse2", kCpuSse2, &PikeSampleSsdParts8x8_sse2, &PikeBlockSsdParts8x8_c, 8, 8},
    {"ssd16x16_sse2", kCpuSse2, &PikeSampleSsdParts16x16_sse2, &PikeBlockSsdParts16x16_c, 16, 16},
};

class SsdPartsKernel : public ::testing::TestWithParam<SsdPartsCase> {};

TEST_P(SsdPartsKernel, EqualsPortableInPartOrder) {
  const SsdPartsCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // One output per 4x4 part: 8x4 gives 2, 8x8 gives 4 and 16x16 gives 16, which is exactly what
  // expected can hold.
  const int32_t parts = c.width * c.height / 16;
  ForEachBlockPair(c.width, c.height, 0,
                   [&](SampleArea& s, SampleArea& r, const std::string& trace) {
                     GuardedOutput<uint32_t> out(parts);
                     uint32_t expected[16];
                     c.kernel(s.origin(), s.stride(), r.origin(), r.stride(), out.data());
                     c.oracle(s.origin(), s.stride(), r.origin(), r.stride(), expected);
                     ASSERT_TRUE(out.GuardsIntact()) << trace;
                     for (int32_t i = 0; i < parts; ++i)
                       ASSERT_EQ(out[i], expected[i]) << trace << " part " << i;
                   });
}

INSTANTIATE_TEST_SUITE_P(X86, SsdPartsKernel, ::testing::ValuesIn(kSsdPartsCases),
                         kernel_check::CaseName());

// Pins the output order with two sums that cannot be confused. The reference is all zero, so each
// difference is the source sample itself: 16 * 9 = 144 on the left and 16 * 65025 = 1040400 on the
// right. The second also needs more than 16 bits, so a sum kept too narrow fails as well.
TEST(Ssd8x4Kernel, KeepsTheLeftBlockFirst) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "ssd8x4_sse2");
  // A difference of 3 on the left block and 255 on the right: 16 d squared each.
  uint8_t source[4 * 8] = {}, reference[4 * 8] = {};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) source[y * 8 + x] = 3;
    for (int x = 4; x < 8; ++x) source[y * 8 + x] = 255;
  }
  uint32_t out[2];
  PikeSampleSsd8x4_sse2(source, 8, reference, 8, out);
  EXPECT_EQ(out[0], 16u * 9);
  EXPECT_EQ(out[1], 16u * 255 * 255);
}

// The 4x4 SSDs against two blocks in one pass: the second block is a third area with its own
// stride and alignment (the prediction buffer beside the picture's reconstruction).
typedef void (*SsdPairPartsFunc)(const uint8_t*, int32_t, const uint8_t*, int32_t,
                                 const uint8_t*, int32_t, uint32_t*, uint32_t*);

// Width alone gives the size because the blocks are square.
struct SsdPairPartsCase {
  const char* name;
  uint32_t flags;
  SsdPairPartsFunc kernel;
  SsdPairPartsFunc oracle;
  PikeBlockSsdPartsFunc single;  // the one-reference member both outputs must equal
  int32_t width;
};

const SsdPairPartsCase kSsdPairPartsCases[] = {
    {"ssd_pair8x8_sse2", kCpuSse2, &PikeSampleSsdPairParts8x8_sse2, &PikeEnc::SsdPairParts8x8_c,
     &PikeBlockSsdParts8x8_c, 8},
    {"ssd_pair16x16_sse2", kCpuSse2, &PikeSampleSsdPairParts16x16_sse2,
     &PikeEnc::SsdPairParts16x16_c, &PikeBlockSsdParts16x16_c, 16},
    {"ssd_pair8x8_avx2", kCpuAvx2, &PikeSampleSsdPairParts8x8_avx2, &PikeEnc::SsdPairParts8x8_c,
     &PikeBlockSsdParts8x8_c, 8},
    {"ssd_pair16x16_avx2", kCpuAvx2, &PikeSampleSsdPairParts16x16_avx2,
     &PikeEnc::SsdPairParts16x16_c, &PikeBlockSsdParts16x16_c, 16},
};

class SsdPairPartsKernel : public ::testing::TestWithParam<SsdPairPartsCase> {};

TEST_P(SsdPairPartsKernel, EqualsPortableForBothReferences) {
  const SsdPairPartsCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  const int32_t parts = c.width * c.width / 16;
  // Created once outside the lambda so that its state carries on from round to round; a generator
  // made inside would restart from the same seed for each second block.
  std::mt19937 random(kernel_check::Seed());
  int32_t round = 0;
  ForEachBlockPair(c.width, c.width, 0, [&](SampleArea& s, SampleArea& r, const std::string& trace) {
    // The second block: stride the block's width or a wider odd one, alignment stepping 0..63,
    // every pattern in both phases.
    const int32_t stride = (round & 1) != 0 ? c.width : c.width + 5;
    // Since 7 is odd, (round * 7) & 63 visits all 64 offsets before repeating: 0, 7, 14 up to 63
    // in round 9, then 6 in round 10.
    SampleArea second(c.width, c.width, stride, (round * 7) & 63, 0);
    // Rounds 0 to 5 take the six patterns with the flag false and rounds 6 to 11 take them with it
    // true, so round 8 uses pattern 2 with true. The cycle repeats every 12 rounds.
    second.Fill(kernel_check::kPatterns[round % 6], (round / 6) % 2 != 0, random);
    // Advanced after the second block is built but before the ASSERTs, whose early return would
    // otherwise skip it.
    ++round;
    GuardedOutput<uint32_t> first_out(parts);
    GuardedOutput<uint32_t> second_out(parts);
    uint32_t first_expected[16];
    uint32_t second_expected[16];
    uint32_t first_single[16];
    c.kernel(s.origin(), s.stride(), r.origin(), r.stride(), second.origin(), second.stride(),
             first_out.data(), second_out.data());
    c.oracle(s.origin(), s.stride(), r.origin(), r.stride(), second.origin(), second.stride(),
             first_expected, second_expected);
    c.single(s.origin(), s.stride(), r.origin(), r.stride(), first_single);
    ASSERT_TRUE(first_out.GuardsIntact()) << trace;
    ASSERT_TRUE(second_out.GuardsIntact()) << trace;
    for (int32_t i = 0; i < parts; ++i) {
      ASSERT_EQ(first_out[i], first_expected[i]) << trace << " first part " << i;
      ASSERT_EQ(second_out[i], second_expected[i]) << trace << " second part " << i;
      // Ties the portable pair function to the single-reference one, so that kernel and oracle
      // cannot pass by agreeing on a wrong first result.
      ASSERT_EQ(first_expected[i], first_single[i]) << trace << " part " << i;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(X86, SsdPairPartsKernel, ::testing::ValuesIn(kSsdPairPartsCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
