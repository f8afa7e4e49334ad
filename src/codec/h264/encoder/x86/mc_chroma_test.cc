/*
 * Checks the chroma kernels bit for bit against the portable interpolation and against a mean
 * worked out by hand. A table of cases drives both tests: each takes a kernel with its width and
 * required CPU flags, skips when the processor lacks them, and passes the kernel a row of
 * ChromaWeightTable. Kernels take weights while the portable function takes dx and dy, so the
 * table lookup is covered by the comparison too.
 */
#include "codec/h264/encoder/x86/mc_chroma.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/motion_compensation.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::SampleArea;

struct ChromaCase {
  const char* name;
  uint32_t flags;
  int32_t width;
  PikeMcChromaFunc kernel;
};

// A new kernel joins both tests by adding a row here. The "_mmx" kernel is listed under SSE2
// because its body uses SSE2 intrinsics.
const ChromaCase kChromaCases[] = {
    {"chroma_w4_mmx", kCpuSse2, 4, &McChromaW4_mmx},
    {"chroma_w8_sse2", kCpuSse2, 8, &McChromaW8_sse2},
    {"chroma_w8_ssse3", kCpuSsse3, 8, &McChromaW8_ssse3},
    {"chroma_w8_avx2", kCpuAvx2, 8, &McChromaW8_avx2},
};

class ChromaKernel : public ::testing::TestWithParam<ChromaCase> {};

// All 64 fractions, heights 1 to 9, random and extreme samples, source rows read to the exact
// bytes (width + 1 columns, height + 1 rows): the portable interpolation, exactly height rows.
TEST_P(ChromaKernel, EqualsPortableForEveryFraction) {
  const ChromaCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  constexpr int32_t kDstStride = 24;
  for (kernel_check::Pattern pattern : kernel_check::kPatterns) {
    for (int32_t height = 1; height <= 9; ++height) {
      for (int32_t fraction = 0; fraction < 64; ++fraction) {
        // The low three bits are dx and the high three dy: fraction 43 gives dx 3, dy 5.
        const int32_t dx = fraction & 7, dy = fraction >> 3;
        SampleArea src(c.width + 1, height + 1, 40, fraction % 61, 0);
        src.Fill(pattern, false, random);
        // Both buffers start as 0xA5 with one row too many and a stride wider than any block, so
        // comparing them whole also catches writes beyond the width or height.
        std::vector<uint8_t> got(kDstStride * (height + 1), 0xA5), want = got;
        c.kernel(src.origin(), src.stride(), got.data(), kDstStride, ChromaWeightTable[dy][dx],
                 height);
        if (fraction == 0) {
          // The portable entry copies integer vectors; the kernel with weight 64 must too.
          McChromaInterp_c(src.origin(), src.stride(), want.data(), kDstStride, 0, 0, c.width,
                           height);
        } else {
          McChromaInterp_c(src.origin(), src.stride(), want.data(), kDstStride, dx, dy, c.width,
                           height);
        }
        ASSERT_EQ(got, want) << kernel_check::PatternName(pattern) << " height " << height << " dx "
                             << dx << " dy " << dy;
      }
    }
  }
}

// dx = dy = 4 weights all four neighbours 16: (sum + 2) >> 2.
TEST_P(ChromaKernel, CentreFractionIsTheRoundedMean) {
  const ChromaCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // Two output rows need three source rows, as the last one is the lower neighbour of row 1.
  std::vector<uint8_t> src(16 * 3), dst(16 * 2, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
  c.kernel(src.data(), 16, dst.data(), 16, ChromaWeightTable[4][4], 2);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < c.width; ++x) {
      // For x = y = 0 the samples are 11, 48, 91 and 128: the sum is 278 and the result 280 >> 2 =
      // 70.
      const int32_t sum =
          src[y * 16 + x] + src[y * 16 + x + 1] + src[(y + 1) * 16 + x] + src[(y + 1) * 16 + x + 1];
      EXPECT_EQ(dst[y * 16 + x], (sum + 2) >> 2) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, ChromaKernel, ::testing::ValuesIn(kChromaCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
