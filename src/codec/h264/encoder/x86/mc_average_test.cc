/*
 * Checks the averaging and copy kernels against a portable reference, byte for byte. Small
 * adapters bring the differing signatures to one callable type, and a table pairs each callable
 * with its width, CPU flags and kind. Two parameterized tests run over that table: one compares
 * whole guarded buffers across heights and source offsets, the other checks rounding on constant
 * inputs and skips copies. A kernel joins both tests through a table row.
 */
#include "codec/h264/encoder/x86/mc_average.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "codec/h264/common/motion_compensation.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::SampleArea;

// A block starts at column 8, so even the widest, 20 columns, leaves 20 guard bytes on its right.
// The value also differs from the source stride of 64, which exposes a kernel that mixes the two
// up.
constexpr int32_t kDstStride = 48;
constexpr uint8_t kCanary = 0xA5;

// One averaging or copy kernel, brought to (dst, dst stride, a, a stride, b, b stride, height);
// copies ignore b and their oracle copies a.
typedef std::function<void(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t,
                           int32_t)>
    BlockKernel;

struct AverageCase {
  const char* name;
  uint32_t flags;
  // Columns the expected block covers; it must equal what the kernel writes, or the guard
  // comparison fails.
  int32_t width;
  // Selects the reference: source rows when true, the portable average when false.
  bool copy;
  BlockKernel kernel;
};

BlockKernel Avg(void (*f)(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t,
                          int32_t)) {
  return f;
}
// The second source's stride is dropped, so a test must pass equal strides for a and b.
BlockKernel Avg2(PikePixelAvg2Func f) {
  // Both sources share one stride.
  return [f](uint8_t* d, int32_t ds, const uint8_t* a, int32_t as, const uint8_t* b, int32_t,
             int32_t h) { f(d, ds, a, as, b, h); };
}
// Reorders the arguments, because these kernels take the source before the destination.
BlockKernel McCopy(void (*f)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t)) {
  return [f](uint8_t* d, int32_t ds, const uint8_t* a, int32_t as, const uint8_t*, int32_t,
             int32_t h) { f(a, as, d, ds, h); };
}
BlockKernel Fullpel(PikeFullpelCopyFunc f) {
  return [f](uint8_t* d, int32_t ds, const uint8_t* a, int32_t as, const uint8_t*, int32_t,
             int32_t h) { f(d, ds, a, as, h); };
}

// The flags name what the implementation executes, not the name's suffix: the "_mmx" kernels use
// SSE2 intrinsics and are therefore gated on kCpuSse2.
const AverageCase kAverageCases[] = {
    {"avg_eq4_mmx", kCpuSse2, 4, false, Avg(&PixelAvgWidthEq4_mmx)},
    {"avg_eq8_mmx", kCpuSse2, 8, false, Avg(&PixelAvgWidthEq8_mmx)},
    {"avg_eq16_sse2", kCpuSse2, 16, false, Avg(&PixelAvgWidthEq16_sse2)},
    {"avg2_w4_mmx", kCpuSse2, 4, false, Avg2(&PixelAvg2W4_mmx)},
    {"avg2_w8_mmx", kCpuSse2, 8, false, Avg2(&PixelAvg2W8_mmx)},
    {"avg2_w12_mmx", kCpuSse2, 12, false, Avg2(&PixelAvg2W12_mmx)},
    {"avg2_w16_mmx", kCpuSse2, 16, false, Avg2(&PixelAvg2W16_mmx)},
    {"avg2_w20_mmx", kCpuSse2, 20, false, Avg2(&PixelAvg2W20_mmx)},
    {"avg2_w16_sse2", kCpuSse2, 16, false, Avg2(&PixelAvg2W16_sse2)},
    {"avg2_w20_sse2", kCpuSse2, 20, false, Avg2(&PixelAvg2W20_sse2)},
    {"avg2_w8_cache64_mmx", kCpuSse2, 8, false, Avg2(&PixelAvg2W8Cache64_mmx)},
    {"avg2_w20_cache64_mmx", kCpuSse2, 20, false, Avg2(&PixelAvg2W20Cache64_mmx)},
    {"avg2_w16_cache64_ssse3", kCpuSsse3, 16, false, Avg2(&PixelAvg2W16Cache64_ssse3)},
    {"avg2_w20_avx2", kCpuAvx2, 20, false, Avg2(&PixelAvg2W20_avx2)},
    {"copy_w8_mmx", kCpuSse2, 8, true, McCopy(&McCopyW8_mmx)},
    {"copy_w16_unaligned_sse2", kCpuSse2, 16, true, McCopy(&McCopyW16Unaligned_sse2)},
    {"copy_w16_sse3", kCpuSse3, 16, true, McCopy(&McCopyW16_sse3)},
    {"fullpel_w4_mmx", kCpuSse2, 4, true, Fullpel(&FullpelCopyW4_mmx)},
    {"fullpel_w8_mmx", kCpuSse2, 8, true, Fullpel(&FullpelCopyW8_mmx)},
    {"fullpel_w16_mmx", kCpuSse2, 16, true, Fullpel(&FullpelCopyW16_mmx)},
    {"fullpel_w16_sse2", kCpuSse2, 16, true, Fullpel(&FullpelCopyW16_sse2)},
};

class AverageKernel : public ::testing::TestWithParam<AverageCase> {};

// Every height from 1 to 17 (odd ones included) at every source alignment: the kernel writes
// exactly width x height samples, those of the portable average (or the source rows), and
// nothing around them.
TEST_P(AverageKernel, WritesExactlyThePortableBlock) {
  const AverageCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (int32_t height = 1; height <= 17; ++height) {
    for (int32_t alignment = 0; alignment < 64; alignment += 3) {
      const int32_t stride = 64;
      SampleArea a(c.width, height, stride, alignment, 0);
      // Gives b a different offset from a: 0 pairs with 1, and 3 with 22. The two can never
      // coincide, because their difference, 6 * alignment + 1 modulo 64, is odd.
      SampleArea b(c.width, height, stride, (alignment * 7 + 1) % 64, 0);
      a.Fill(kernel_check::Pattern::kRandom, false, random);
      b.Fill(kernel_check::Pattern::kRandom, false, random);
      // Both buffers start as identical canaries, with one spare row above the block and one below
      // it.
      std::vector<uint8_t> got(kDstStride * (height + 2), kCanary), want = got;
      uint8_t* got_block = got.data() + kDstStride + 8;
      uint8_t* want_block = want.data() + kDstStride + 8;
      c.kernel(got_block, kDstStride, a.origin(), stride, b.origin(), stride, height);
      if (c.copy) {
        for (int32_t y = 0; y < height; ++y)
          std::memcpy(want_block + y * kDstStride, a.origin() + y * stride, c.width);
      } else {
        McSampleAverage_c(want_block, kDstStride, a.origin(), stride, b.origin(), stride, c.width,
                          height);
      }
      // Comparing the full buffers catches wrong samples and stray writes in the guard area alike.
      ASSERT_EQ(got, want) << "height " << height << " alignment " << alignment;
    }
  }
}

TEST_P(AverageKernel, RoundsHalvesUp) {
  const AverageCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  if (c.copy) GTEST_SKIP() << c.name << " copies";
  // Each entry is {a, b, expected}. For 0 and 255, (0 + 255 + 1) >> 1 = 128, where truncation
  // would give 127; the 255 pair would expose a sum that wraps at 8 bits.
  const uint8_t pairs[][3] = {{0, 255, 128}, {1, 2, 2}, {255, 255, 255}, {0, 0, 0}};
  for (const auto& p : pairs) {
    std::vector<uint8_t> a(32 * 4, p[0]), b(32 * 4, p[1]), dst(32 * 4, 0);
    c.kernel(dst.data(), 32, a.data(), 32, b.data(), 32, 4);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < c.width; ++x) ASSERT_EQ(dst[y * 32 + x], p[2]);
  }
}

// ValuesIn copies the table's entries, and each TEST_P body then runs once per entry.
INSTANTIATE_TEST_SUITE_P(X86, AverageKernel, ::testing::ValuesIn(kAverageCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
