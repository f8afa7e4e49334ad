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

}  // namespace
}  // namespace PikeCommon
