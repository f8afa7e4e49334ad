/*
 * Tests the x86 block copies, the motion-vector fill, the zeroing kernels and the prefetch call.
 * The copies and the fill are compared with their portable counterparts, the zeroing kernels with
 * a byte-by-byte expectation. Table rows drive the parameterized tests and carry the CPU flags
 * that are checked before a kernel is called. Buffers are larger than the area a kernel should
 * write and hold a known pattern, so stray writes become visible.
 */
#include "codec/h264/encoder/x86/block_copy.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/block_copy.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/mb_analysis.h"
#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/encoder/x86/zero_bytes.h"

namespace PikeCommon {
namespace {

typedef void (*CopyFunc)(uint8_t*, int32_t, const uint8_t*, int32_t);

// One kernel paired with the portable function of the same signature; aligned_source marks a
// kernel that may be given aligned sources only.
struct CopyCase {
  const char* name;
  uint32_t flags;
  CopyFunc kernel;
  CopyFunc oracle;
  int32_t width;
  int32_t height;
  bool aligned_source;
};

const CopyCase kCopyCases[] = {
    {"copy16x16_aligned_sse2", kCpuSse2, &Copy16x16Aligned_sse2, &BlockCopy16x16_c, 16, 16, true},
    {"copy16x16_sse2", kCpuSse2, &Copy16x16_sse2, &BlockCopy16x16_c, 16, 16, false},
    {"copy16x8_sse2", kCpuSse2, &Copy16x8_sse2, &BlockCopy16x8_c, 16, 8, false},
    {"copy8x16_mmx", kCpuMmxExt, &Copy8x16_mmx, &BlockCopy8x16_c, 8, 16, false},
    {"copy8x8_mmx", kCpuMmxExt, &Copy8x8_mmx, &BlockCopy8x8_c, 8, 8, false},
};

class CopyKernel : public ::testing::TestWithParam<CopyCase> {};

// Destinations at a stride other than the source's, 16-byte aligned as the callers keep them;
// the whole destination buffer is compared, so a byte written outside the block shows.
TEST_P(CopyKernel, EqualsPortable) {
  const CopyCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  kernel_check::ForEachBlock(
      c.width, c.height, 0, [&](kernel_check::SampleArea& src, const std::string& trace) {
        // The return leaves just this lambda call, so an unsuitable block is passed over and the
        // walk goes on.
        if (c.aligned_source &&
            (reinterpret_cast<uintptr_t>(src.origin()) % 16 != 0 || src.stride() % 16 != 0))
          return;
        // For 16-byte rows, 16 packs them without gaps, 48 leaves gaps that must keep their fill,
        // and -32 writes upward.
        for (const int32_t dst_stride : {16, 48, -32}) {
          const size_t rows = static_cast<size_t>(c.height);
          std::vector<uint8_t> got(rows * 48 + 64, 0x5A), want(rows * 48 + 64, 0x5A);
          // A negative stride starts at the last row in memory: with height 16 and -32, first is
          // 32 * 15 + 16 = 496 and the final row lands at 16.
          const intptr_t first = dst_stride < 0 ? -dst_stride * (c.height - 1) + 16 : 16;
          c.kernel(got.data() + first, dst_stride, src.origin(), src.stride());
          c.oracle(want.data() + first, dst_stride, src.origin(), src.stride());
          ASSERT_EQ(got, want) << trace << " destination stride " << dst_stride;
        }
      });
}

INSTANTIATE_TEST_SUITE_P(X86, CopyKernel, ::testing::ValuesIn(kCopyCases),
                         kernel_check::CaseName());

TEST(UpdateMbMvKernel, FillsAllSixteenEntries) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "update_mb_mv_sse2");
  // Two entries more than the kernel fills, zeroed so that an overrun shows.
  alignas(16) PikeEnc::SMVUnitXY mvs[18] = {};
  const uint32_t packed = (static_cast<uint32_t>(2) << 16) | 0xFFFFu;  // x -1, y 2
  UpdateMbMv_sse2(mvs, packed);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(mvs[i].iMvX, -1) << i;
    EXPECT_EQ(mvs[i].iMvY, 2) << i;
  }
  // Entry 16 begins right after the fourth store; a fifth one would turn its iMvX into -1.
  EXPECT_EQ(mvs[16].iMvX, 0);
  alignas(16) PikeEnc::SMVUnitXY portable[16] = {};
  PikeEnc::UpdateMbMv_c(portable, packed);
  EXPECT_EQ(0, std::memcmp(portable, mvs, sizeof(portable)));
}

// step is the unit in bytes that the tested lengths are multiples of.
struct ZeroCase {
  const char* name;
  uint32_t flags;
  void (*kernel)(void*, int32_t);
  int32_t step;
  int32_t alignment;  // of the buffer
};

const ZeroCase kZeroCases[] = {
    {"zero8_mmx", kCpuMmxExt, &ZeroBytes8_mmx, 8, 1},
    {"zero64_mmx", kCpuMmxExt, &ZeroBytes64_mmx, 64, 1},
    {"zero64_aligned_sse2", kCpuSse2, &ZeroBytes64Aligned_sse2, 64, 16},
};

class ZeroKernel : public ::testing::TestWithParam<ZeroCase> {};

// Every whole number of steps from one up, at every offset the contract allows: exactly those
// bytes become zero (one step clears one step and nothing beyond).
TEST_P(ZeroKernel, ClearsExactlyTheLength) {
  const ZeroCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  for (int32_t steps = 1; steps <= 5; ++steps) {
    // Alignment 1 tries all 64 offsets, alignment 16 only 0, 16, 32 and 48.
    for (int32_t offset = 0; offset < 64; offset += c.alignment) {
      const int32_t size = steps * c.step;
      // The base is 64-byte aligned, so offset alone sets the misalignment. The furthest clear
      // ends at 63 + 320 = 383 of 448 bytes, leaving a guard behind it.
      alignas(64) uint8_t buffer[64 + 5 * 64 + 64];
      std::memset(buffer, 0xEE, sizeof(buffer));
      c.kernel(buffer + offset, size);
      for (int32_t i = 0; i < static_cast<int32_t>(sizeof(buffer)); ++i) {
        // Half-open range: size 8 at offset 3 clears bytes 3 to 10, while 2 and 11 keep 0xEE.
        const bool inside = i >= offset && i < offset + size;
        ASSERT_EQ(buffer[i], inside ? 0 : 0xEE) << "size " << size << " offset " << offset;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, ZeroKernel, ::testing::ValuesIn(kZeroCases),
                         kernel_check::CaseName());

TEST(PrefetchKernel, TouchesNothing) {
  uint8_t line[64] = {1, 2, 3};
  PikePrefetchNta(line);
  EXPECT_EQ(line[2], 3);
}

}  // namespace
}  // namespace PikeCommon
