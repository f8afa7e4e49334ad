/*
 * Checks each x86 SA8D kernel against the portable version over generated block pairs, then
 * against results worked out by hand. Both tests take their kernel from one case table and skip it
 * when the CPU lacks its flag. The fixed values also catch an error that kernel and portable
 * version might share.
 */
#include "codec/h264/encoder/x86/sample_sa8d.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/sample_cost.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::SampleArea;

typedef uint32_t (*Sa8dFunc)(const uint8_t*, int32_t, const uint8_t*, int32_t);

struct Sa8dCase {
  const char* name;
  uint32_t flags;
  Sa8dFunc kernel;
};

// A kernel added here runs through both tests.
const Sa8dCase kSa8dCases[] = {
    {"sa8d16x16_sse2", kCpuSse2, &Sa8d16x16_sse2},
    {"sa8d16x16_avx", kCpuAvx, &Sa8d16x16_avx},
};

class Sa8dKernel : public ::testing::TestWithParam<Sa8dCase> {};

TEST_P(Sa8dKernel, EqualsPortable) {
  const Sa8dCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  kernel_check::ForEachBlockPair(
      16, 16, 0, [&](SampleArea& s, SampleArea& r, const std::string& trace) {
        // A failed ASSERT leaves only this lambda, not the test body.
        ASSERT_EQ(c.kernel(s.origin(), s.stride(), r.origin(), r.stride()),
                  PikeEnc::Sa8dBlock16x16(s.origin(), s.stride(), r.origin(), r.stride()))
            << trace;
      });
}

TEST_P(Sa8dKernel, KnownValues) {
  const Sa8dCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::vector<uint8_t> ones(256, 1), zeros(256, 0);
  // Each quadrant has one nonzero coefficient, 64, so (256 + 2) >> 2 = 64.
  EXPECT_EQ(c.kernel(ones.data(), 16, zeros.data(), 16), 64u);
  EXPECT_EQ(c.kernel(zeros.data(), 16, ones.data(), 16), 64u);
  std::vector<uint8_t> impulse(256, 0);
  // Row 5, column 11: one quadrant gets 64 coefficients of magnitude 1, giving (64 + 2) >> 2 = 16.
  impulse[16 * 5 + 11] = 1;
  EXPECT_EQ(c.kernel(impulse.data(), 16, zeros.data(), 16), 16u);
  // A checkerboard of 255 and 0 against its complement: one coefficient of 64 * 255 per
  // quadrant, so (4 * 16320 + 2) >> 2.
  std::vector<uint8_t> board(256), inverse(256);
  for (int i = 0; i < 256; ++i) {
    // Adding the row i / 16 flips the pattern on each row; i alone would give vertical stripes.
    board[i] = ((i + i / 16) & 1) ? 255 : 0;
    inverse[i] = static_cast<uint8_t>(255 - board[i]);
  }
  EXPECT_EQ(c.kernel(board.data(), 16, inverse.data(), 16), 16320u);
}

INSTANTIATE_TEST_SUITE_P(X86, Sa8dKernel, ::testing::ValuesIn(kSa8dCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
