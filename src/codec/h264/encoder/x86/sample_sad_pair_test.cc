#include "codec/h264/encoder/x86/sample_sad_pair.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::ForEachBlockPair;
using kernel_check::GuardedOutput;
using kernel_check::SampleArea;

struct SadPairCase {
  const char* name;
  uint32_t flags;
  PikeBlockSadPair8x8Func kernel;
};

const SadPairCase kSadPairCases[] = {
    {"sadpair8x8_sse2", kCpuSse2, &PikeSampleSadPair8x8_sse2},
};

class SadPairKernel : public ::testing::TestWithParam<SadPairCase> {};

// The u blocks run over every pattern, alignment and stride; the v blocks sit at other
// alignments with their own random samples, so a kernel that mixes the halves or reads one
// plane for both gives other sums.
TEST_P(SadPairKernel, EqualsPortable) {
  const SadPairCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed() + 1);
  ForEachBlockPair(8, 8, 0, [&](SampleArea& su, SampleArea& ru, const std::string& trace) {
    SampleArea sv(8, 8, su.stride(), 3, 0);
    SampleArea rv(8, 8, ru.stride(), 61, 0);
    sv.Fill(kernel_check::Pattern::kRandom, false, random);
    rv.Fill(kernel_check::Pattern::kRandom, true, random);
    GuardedOutput<uint32_t> got(2);
    uint32_t want[2];
    c.kernel(su.origin(), sv.origin(), su.stride(), ru.origin(), rv.origin(), ru.stride(),
             got.data());
    PikeBlockSadPair8x8_c(su.origin(), sv.origin(), su.stride(), ru.origin(), rv.origin(),
                          ru.stride(), want);
    ASSERT_EQ(want[0], got[0]) << trace;
    ASSERT_EQ(want[1], got[1]) << trace;
    ASSERT_TRUE(got.GuardsIntact()) << trace;
  });
}

// Each sum on its own: full-scale u against an identical v, and the other way round; the portable
// version gives the same.
TEST_P(SadPairKernel, EachBlockSummedApart) {
  const SadPairCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::vector<uint8_t> white(8 * 8, 255), black(8 * 8, 0);
  struct Expect {
    const uint8_t* su;
    const uint8_t* sv;
    uint32_t u;
    uint32_t v;
  };
  const Expect cases[] = {{white.data(), black.data(), 255u * 64, 0},
                          {black.data(), white.data(), 0, 255u * 64},
                          {white.data(), white.data(), 255u * 64, 255u * 64}};
  for (const Expect& e : cases) {
    for (PikeBlockSadPair8x8Func f : {c.kernel, &PikeBlockSadPair8x8_c}) {
      uint32_t out[2] = {1, 1};
      f(e.su, e.sv, 8, black.data(), black.data(), 8, out);
      EXPECT_EQ(e.u, out[0]);
      EXPECT_EQ(e.v, out[1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, SadPairKernel, ::testing::ValuesIn(kSadPairCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
