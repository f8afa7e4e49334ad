/*
 * Checks each x86 kernel twice: against the portable measure on the blocks the shared helper
 * supplies, and against two values worked out by hand. Both tests take their kernel from one table
 * and run once per entry. The CPU check comes before any kernel call, since a kernel may hold
 * instructions the processor lacks.
 */
#include "codec/h264/encoder/x86/vaa_intra.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/mb_analysis.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

struct VaaCase {
  const char* name;
  uint32_t flags;
  uint32_t (*kernel)(const uint8_t*, int32_t);
};

const VaaCase kVaaCases[] = {
    {"vaa_intra_sse2", kCpuSse2, &AnalysisVaaInfoIntra_sse2},
    {"vaa_intra_ssse3", kCpuSsse3, &AnalysisVaaInfoIntra_ssse3},
    {"vaa_intra_avx2", kCpuAvx2, &AnalysisVaaInfoIntra_avx2},
};

class VaaIntraKernel : public ::testing::TestWithParam<VaaCase> {};

TEST_P(VaaIntraKernel, EqualsPortable) {
  const VaaCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  kernel_check::ForEachBlock(16, 16, 0, [&](kernel_check::SampleArea& b, const std::string& trace) {
    ASSERT_EQ(c.kernel(b.origin(), b.stride()),
              PikeEnc::AnalysisVaaInfoIntra_c(b.origin(), b.stride()))
        << trace;
  });
}

// Flat gives 0; eight 4x4 means of 0 and eight of 255 give 8 * 255^2 - (8 * 255)^2 / 16.
TEST_P(VaaIntraKernel, FlatAndHalfBright) {
  const VaaCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::vector<uint8_t> block(16 * 16, 93);
  EXPECT_EQ(c.kernel(block.data(), 16), 0u);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) block[16 * y + x] = (y < 8) ? 255 : 0;
  // The squares sum to 8 * 65025 = 520200 and the subtracted term is 2040^2 / 16 = 260100, which
  // leaves 260100.
  EXPECT_EQ(c.kernel(block.data(), 16), 260100u);
}

INSTANTIATE_TEST_SUITE_P(X86, VaaIntraKernel, ::testing::ValuesIn(kVaaCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
