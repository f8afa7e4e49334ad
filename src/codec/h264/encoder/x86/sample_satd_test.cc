#include "codec/h264/encoder/x86/sample_satd.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/sample_cost.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::SampleArea;

typedef uint32_t (*SatdFunc)(const uint8_t*, int32_t, const uint8_t*, int32_t);

struct SatdCase {
  const char* name;
  uint32_t flags;
  SatdFunc kernel;
  SatdFunc oracle;
  int32_t width;
  int32_t height;
};

const SatdCase kSatdCases[] = {
    {"satd4x4_sse2", kCpuSse2, &PikeSampleSatd4x4_sse2, &PikeEnc::SatdBlock4x4, 4, 4},
    {"satd8x8_sse2", kCpuSse2, &PikeSampleSatd8x8_sse2, &PikeEnc::SatdBlock8x8, 8, 8},
    {"satd8x16_sse2", kCpuSse2, &PikeSampleSatd8x16_sse2, &PikeEnc::SatdBlock8x16, 8, 16},
    {"satd16x8_sse2", kCpuSse2, &PikeSampleSatd16x8_sse2, &PikeEnc::SatdBlock16x8, 16, 8},
    {"satd16x16_sse2", kCpuSse2, &PikeSampleSatd16x16_sse2, &PikeEnc::SatdBlock16x16, 16, 16},
    {"satd4x4_sse41", kCpuSse41, &PikeSampleSatd4x4_sse41, &PikeEnc::SatdBlock4x4, 4, 4},
    {"satd8x8_sse41", kCpuSse41, &PikeSampleSatd8x8_sse41, &PikeEnc::SatdBlock8x8, 8, 8},
    {"satd8x16_sse41", kCpuSse41, &PikeSampleSatd8x16_sse41, &PikeEnc::SatdBlock8x16, 8, 16},
    {"satd16x8_sse41", kCpuSse41, &PikeSampleSatd16x8_sse41, &PikeEnc::SatdBlock16x8, 16, 8},
    {"satd16x16_sse41", kCpuSse41, &PikeSampleSatd16x16_sse41, &PikeEnc::SatdBlock16x16, 16, 16},
    {"satd8x8_avx2", kCpuAvx2, &PikeSampleSatd8x8_avx2, &PikeEnc::SatdBlock8x8, 8, 8},
    {"satd8x16_avx2", kCpuAvx2, &PikeSampleSatd8x16_avx2, &PikeEnc::SatdBlock8x16, 8, 16},
    {"satd16x8_avx2", kCpuAvx2, &PikeSampleSatd16x8_avx2, &PikeEnc::SatdBlock16x8, 16, 8},
    {"satd16x16_avx2", kCpuAvx2, &PikeSampleSatd16x16_avx2, &PikeEnc::SatdBlock16x16, 16, 16},
};

class SatdKernel : public ::testing::TestWithParam<SatdCase> {};

TEST_P(SatdKernel, EqualsPortable) {
  const SatdCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  kernel_check::ForEachBlockPair(
      c.width, c.height, 0, [&](SampleArea& s, SampleArea& r, const std::string& trace) {
        ASSERT_EQ(c.kernel(s.origin(), s.stride(), r.origin(), r.stride()),
                  c.oracle(s.origin(), s.stride(), r.origin(), r.stride()))
            << trace;
      });
}

// A constant difference d, or a single sample off by d, gives 8 |d| per 4x4 sub-block.
TEST_P(SatdKernel, ConstantAndSingleSampleDifferences) {
  const SatdCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  const uint32_t sub_blocks = static_cast<uint32_t>(c.width * c.height / 16);
  std::vector<uint8_t> white(16 * 16, 255), black(16 * 16, 0);
  EXPECT_EQ(c.kernel(white.data(), 16, black.data(), 16), 8u * 255 * sub_blocks);
  EXPECT_EQ(c.kernel(black.data(), 16, white.data(), 16), 8u * 255 * sub_blocks);
  std::vector<uint8_t> impulse(16 * 16, 100), flat(16 * 16, 100);
  impulse[16 * 1 + 2] = 93;
  EXPECT_EQ(c.kernel(impulse.data(), 16, flat.data(), 16), 8u * 7);
}

INSTANTIATE_TEST_SUITE_P(X86, SatdKernel, ::testing::ValuesIn(kSatdCases),
                         kernel_check::CaseName());

typedef uint32_t (*SatdAvgFunc)(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*,
                                int32_t);

struct SatdAvgCase {
  const char* name;
  uint32_t flags;
  SatdAvgFunc kernel;
  int32_t width;
  int32_t height;
};

const SatdAvgCase kSatdAvgCases[] = {
    {"satd_avg8x8_avx2", kCpuAvx2, &PikeSampleSatdAvg8x8_avx2, 8, 8},
    {"satd_avg8x16_avx2", kCpuAvx2, &PikeSampleSatdAvg8x16_avx2, 8, 16},
    {"satd_avg16x8_avx2", kCpuAvx2, &PikeSampleSatdAvg16x8_avx2, 16, 8},
    {"satd_avg16x16_avx2", kCpuAvx2, &PikeSampleSatdAvg16x16_avx2, 16, 16},
};

class SatdAvgKernel : public ::testing::TestWithParam<SatdAvgCase> {};

// Averages of two blocks of one area (the second one sample right of or one row below the first,
// as the quarter-sample positions pair their planes) and of blocks of two areas whose strides
// differ in sign, so a wrong stride or offset for either block shows.
TEST_P(SatdAvgKernel, EqualsPortable) {
  const SatdAvgCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  kernel_check::ForEachBlockPair(
      c.width, c.height, 1, [&](SampleArea& s, SampleArea& r, const std::string& trace) {
        struct Pair {
          const uint8_t* second;
          int32_t second_stride;
          const char* name;
        };
        const Pair pairs[] = {{r.origin() + 1, r.stride(), "right"},
                              {r.origin() + r.stride(), r.stride(), "below"},
                              {s.origin() + 1, s.stride(), "other area"}};
        for (const Pair& p : pairs) {
          ASSERT_EQ(
              c.kernel(s.origin(), s.stride(), r.origin(), r.stride(), p.second, p.second_stride),
              PikeEnc::SatdAvgBlock(s.origin(), s.stride(), r.origin(), r.stride(), p.second,
                                    p.second_stride, c.width, c.height))
              << trace << " second block " << p.name;
        }
      });
}

// The average rounds up: 0 and 1 average to 1, which a source of 1 matches exactly and a source
// of 0 misses by 1 everywhere (8 per 4x4 sub-block); 0 and 255 average to 128.
TEST_P(SatdAvgKernel, AverageRoundsUp) {
  const SatdAvgCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  const uint32_t sub_blocks = static_cast<uint32_t>(c.width * c.height / 16);
  const std::vector<uint8_t> zero(16 * 16, 0), one(16 * 16, 1), white(16 * 16, 255),
      mid(16 * 16, 128);
  EXPECT_EQ(c.kernel(one.data(), 16, zero.data(), 16, one.data(), 16), 0u);
  EXPECT_EQ(c.kernel(zero.data(), 16, zero.data(), 16, one.data(), 16), 8u * sub_blocks);
  EXPECT_EQ(c.kernel(mid.data(), 16, white.data(), 16, zero.data(), 16), 0u);
}

INSTANTIATE_TEST_SUITE_P(X86, SatdAvgKernel, ::testing::ValuesIn(kSatdAvgCases),
                         kernel_check::CaseName());

typedef void (*SatdFourFunc)(const uint8_t*, int32_t, const uint8_t* const[4], int32_t,
                             uint32_t[4]);
typedef void (*SatdAvgFourFunc)(const uint8_t*, int32_t, const uint8_t* const[4],
                                const int32_t[4], const uint8_t* const[4], const int32_t[4],
                                uint32_t[4]);

struct SatdFourCase {
  const char* name;
  uint32_t flags;
  SatdFourFunc kernel;
  SatdAvgFourFunc averaged;
};

const SatdFourCase kSatdFourCases[] = {
    {"satd_four16x16_avx2", kCpuAvx2, &PikeSampleSatdFour16x16_avx2,
     &PikeSampleSatdAvgFour16x16_avx2},
};

class SatdFourKernel : public ::testing::TestWithParam<SatdFourCase> {};

// Four different candidates around the reference block (as the half-sample step's up, down, left
// and right), so a cost given to the wrong candidate or a wrong candidate's row shows.
TEST_P(SatdFourKernel, EqualsPortable) {
  const SatdFourCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  kernel_check::ForEachBlockPair(
      16, 16, 1, [&](SampleArea& s, SampleArea& r, const std::string& trace) {
        const uint8_t* const refs[4] = {r.origin() - r.stride(), r.origin() + r.stride(),
                                        r.origin() - 1, r.origin() + 1};
        kernel_check::GuardedOutput<uint32_t> got(4);
        uint32_t want[4];
        c.kernel(s.origin(), s.stride(), refs, r.stride(), got.data());
        PikeEnc::SatdFour16x16_c(s.origin(), s.stride(), refs, r.stride(), want);
        ASSERT_TRUE(got.GuardsIntact()) << trace;
        for (int k = 0; k < 4; ++k) ASSERT_EQ(got.data()[k], want[k]) << trace << " candidate " << k;
      });
}

// Four pairs as the quarter-sample step forms them: blocks of one area paired with their right
// and lower neighbours, and with blocks of a second area whose stride differs in sign, so each
// candidate's own strides must be taken.
TEST_P(SatdFourKernel, AveragedEqualsPortable) {
  const SatdFourCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  kernel_check::ForEachBlockPair(
      16, 16, 1, [&](SampleArea& s, SampleArea& r, const std::string& trace) {
        const uint8_t* const first[4] = {r.origin(), r.origin() - r.stride(), s.origin() - 1,
                                         r.origin() + 1};
        const int32_t first_stride[4] = {r.stride(), r.stride(), s.stride(), r.stride()};
        const uint8_t* const second[4] = {r.origin() + 1, r.origin(), r.origin() - 1,
                                          s.origin() + s.stride()};
        const int32_t second_stride[4] = {r.stride(), r.stride(), r.stride(), s.stride()};
        kernel_check::GuardedOutput<uint32_t> got(4);
        uint32_t want[4];
        c.averaged(s.origin(), s.stride(), first, first_stride, second, second_stride,
                   got.data());
        PikeEnc::SatdAvgFour16x16_c(s.origin(), s.stride(), first, first_stride, second,
                                    second_stride, want);
        ASSERT_TRUE(got.GuardsIntact()) << trace;
        for (int k = 0; k < 4; ++k) ASSERT_EQ(got.data()[k], want[k]) << trace << " candidate " << k;
      });
}

// The sums of all four candidates at their largest (a white source against black blocks and
// averages) stay exact, and each lands in its own slot.
TEST_P(SatdFourKernel, ExtremesInTheirSlots) {
  const SatdFourCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  const std::vector<uint8_t> white(16 * 16, 255), black(16 * 16, 0), one(16 * 16, 1);
  const uint8_t* const refs[4] = {black.data(), white.data(), one.data(), black.data()};
  uint32_t costs[4];
  c.kernel(white.data(), 16, refs, 16, costs);
  EXPECT_EQ(costs[0], 8u * 255 * 16);
  EXPECT_EQ(costs[1], 0u);
  EXPECT_EQ(costs[2], 8u * 254 * 16);
  EXPECT_EQ(costs[3], 8u * 255 * 16);
  const uint8_t* const first[4] = {black.data(), white.data(), black.data(), black.data()};
  const uint8_t* const second[4] = {black.data(), black.data(), one.data(), white.data()};
  const int32_t strides[4] = {16, 16, 16, 16};
  c.averaged(white.data(), 16, first, strides, second, strides, costs);
  EXPECT_EQ(costs[0], 8u * 255 * 16);
  EXPECT_EQ(costs[1], 8u * 127 * 16);  // 255 and 0 average to 128
  EXPECT_EQ(costs[2], 8u * 254 * 16);  // 0 and 1 average to 1
  EXPECT_EQ(costs[3], 8u * 127 * 16);
}

INSTANTIATE_TEST_SUITE_P(X86, SatdFourKernel, ::testing::ValuesIn(kSatdFourCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
