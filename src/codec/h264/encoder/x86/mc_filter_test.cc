#include "codec/h264/encoder/x86/mc_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/motion_compensation.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::SampleArea;

enum class Direction { kHor, kVer, kCenter };

struct FilterCase {
  const char* name;
  uint32_t flags;
  Direction direction;
  PikeMcHalfpelFunc kernel;
  std::vector<int32_t> widths;  // the widths its callers pass (the refinement: block .. block + 2)
};

template <void (*F)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t)>
void Fixed(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t, int32_t h) {
  F(s, ss, d, ds, h);
}

// The centre filter's callers: the searches' areas (block + 1), the refinement's (block + 2).
const std::vector<int32_t> kCenterWidths = {4, 5, 6, 8, 9, 10, 16, 17, 18};
const std::vector<int32_t> kCenterWidthsAnd19 = {4, 5, 6, 8, 9, 10, 16, 17, 18, 19};

// The horizontal and vertical filters' callers: the refinement's areas, block .. block + 2.
const std::vector<int32_t> kRefineWidths = {4, 5, 6, 8, 9, 10, 16, 17, 18};

const FilterCase kFilterCases[] = {
    {"qpel_hor_w4_mmx", kCpuSse2, Direction::kHor, &Fixed<McQpelHorW4_mmx>, {4}},
    {"qpel_hor_w8_sse2", kCpuSse2, Direction::kHor, &Fixed<McQpelHorW8_sse2>, {8}},
    {"qpel_hor_w16_sse2", kCpuSse2, Direction::kHor, &Fixed<McQpelHorW16_sse2>, {16}},
    {"qpel_ver_w8_sse2", kCpuSse2, Direction::kVer, &Fixed<McQpelVerW8_sse2>, {8}},
    {"halfpel_ver_w8_sse2", kCpuSse2, Direction::kVer, &McHalfpelVerW8_sse2, {8, 16}},
    {"halfpel_ver_w4_sse2", kCpuSse2, Direction::kVer, &McHalfpelVerW4_sse2, {4, 8}},
    {"halfpel_hor_w9w17_sse2", kCpuSse2, Direction::kHor, &McHalfpelHorW9W17_sse2, {9, 17}},
    {"halfpel_hor_w5_sse2", kCpuSse2, Direction::kHor, &McHalfpelHorW5_sse2, {5}},
    {"center_sse2", kCpuSse2, Direction::kCenter, &McLumaCenter_sse2, kCenterWidthsAnd19},
    {"ver_ssse3", kCpuSsse3, Direction::kVer, &McLumaVerFilter_ssse3, kRefineWidths},
    {"qpel_hor_ssse3", kCpuSsse3, Direction::kHor, &McQpelHor_ssse3, {4, 8, 16}},
    {"halfpel_hor_ssse3", kCpuSsse3, Direction::kHor, &McHalfpelHor_ssse3, kRefineWidths},
    {"center_ssse3", kCpuSsse3, Direction::kCenter, &McLumaCenter_ssse3, kCenterWidths},
    {"ver_avx2", kCpuAvx2, Direction::kVer, &McLumaVerFilter_avx2, kRefineWidths},
    {"qpel_hor_avx2", kCpuAvx2, Direction::kHor, &McQpelHor_avx2, {4, 8, 16}},
    {"halfpel_hor_avx2", kCpuAvx2, Direction::kHor, &McHalfpelHor_avx2, kRefineWidths},
    {"center_avx2", kCpuAvx2, Direction::kCenter, &McLumaCenter_avx2, kCenterWidths},
};

PikeMcHalfpelFunc Oracle(Direction direction) {
  switch (direction) {
    case Direction::kHor:
      return &McHalfpelHor_c;
    case Direction::kVer:
      return &McHalfpelVer_c;
    case Direction::kCenter:
      break;
  }
  return &McHalfpelCenter_c;
}

constexpr int32_t kDstStride = 32;

// Runs kernel and oracle on `src` and compares the whole destination, canaries included.
void ExpectSameBlock(const FilterCase& c, const uint8_t* src, int32_t src_stride, int32_t width,
                     int32_t height, const std::string& trace) {
  std::vector<uint8_t> got(kDstStride * (height + 1), 0xA5), want = got;
  c.kernel(src, src_stride, got.data(), kDstStride, width, height);
  Oracle(c.direction)(src, src_stride, want.data(), kDstStride, width, height);
  ASSERT_EQ(got, want) << trace << " width " << width << " height " << height;
}

class FilterKernel : public ::testing::TestWithParam<FilterCase> {};

// Every pattern, height 1 to 20 and source alignment, with the source allocated to exactly the
// six-tap reach (2 before, 3 after, in each direction), so an over-read is an ASan report.
TEST_P(FilterKernel, EqualsPortable) {
  const FilterCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (int32_t width : c.widths) {
    for (kernel_check::Pattern pattern : kernel_check::kPatterns) {
      for (int32_t height = 1; height <= 20; ++height) {
        const int32_t alignment = (height * 13 + width) % 64;
        // A 3-sample margin on every side; the kernel may use 2 before and 3 after.
        SampleArea src(width + 5, height + 5, width + 5 + (height & 1) * 11, alignment, 0);
        src.Fill(pattern, false, random);
        const uint8_t* origin = src.origin() + 2 * static_cast<intptr_t>(src.stride()) + 2;
        ExpectSameBlock(c, origin, src.stride(), width, height, kernel_check::PatternName(pattern));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A flat area gives its value; a single 255 in a zero row gives half samples 8, 0, 159, 159,
// 0, 8 around it (horizontally, and the same down a column vertically).
TEST_P(FilterKernel, FlatAreasAndAnImpulse) {
  const FilterCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  const int32_t width = c.widths.back();
  constexpr int32_t kStride = 48;
  for (uint8_t v : {0, 1, 128, 254, 255}) {
    std::vector<uint8_t> src(kStride * 30, v), dst(kDstStride * 17, 0);
    c.kernel(src.data() + 4 * kStride + 4, kStride, dst.data(), kDstStride, width, 16);
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < width; ++x) ASSERT_EQ(dst[y * kDstStride + x], v);
  }
  if (c.direction == Direction::kCenter) return;
  std::vector<uint8_t> src(kStride * 30, 0), dst(kDstStride * 17, 0);
  const int32_t k = width >= 9 ? 8 : 3;  // the impulse, from the block's first sample
  if (c.direction == Direction::kHor) {
    for (int32_t y = 0; y < 30; ++y) src[y * kStride + 4 + k] = 255;
  } else {
    for (int32_t x = 0; x < kStride; ++x) src[(4 + k) * kStride + x] = 255;
  }
  c.kernel(src.data() + 4 * kStride + 4, kStride, dst.data(), kDstStride, width, 16);
  // The half sample at index i lies between samples i and i + 1.
  const uint8_t expected[6] = {8, 0, 159, 159, 0, 8};
  for (int32_t i = 0; i < 6; ++i) {
    const int32_t at = k - 3 + i;
    if (c.direction == Direction::kHor && at < width) {
      EXPECT_EQ(dst[at], expected[i]) << i;
    } else if (c.direction == Direction::kVer && at < 16) {
      EXPECT_EQ(dst[at * kDstStride], expected[i]) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, FilterKernel, ::testing::ValuesIn(kFilterCases),
                         kernel_check::CaseName());

// Source rows alternating between the patterns that drive the vertical sums of neighbouring
// columns to +10710 and -2550: the exact centre sample is 255 (0 with the patterns swapped),
// which a 16-bit nested evaluation gets wrong.
TEST(CenterFilterTest, AlternatingExtremeRowsStayExact) {
  const PikeMcHalfpelFunc kernels[] = {&McLumaCenter_sse2, &McLumaCenter_ssse3, &McLumaCenter_avx2};
  const uint32_t flags[] = {kCpuSse2, kCpuSsse3, kCpuAvx2};
  constexpr int32_t kStride = 48;
  const uint8_t pattern[6] = {255, 0, 255, 255, 0, 255};
  for (int swap = 0; swap < 2; ++swap) {
    std::vector<uint8_t> src(kStride * 32);
    for (int32_t y = 0; y < 32; ++y) {
      // Rows -2, 0, 1, 3 (around output row 0 at y = 10) take the pattern, rows -1, 2 its
      // complement; the picture repeats with period 6 in both directions.
      const int32_t r = ((y - 8) % 6 + 6) % 6;
      const bool complement = (r == 1 || r == 4) != (swap == 1);
      for (int32_t x = 0; x < kStride; ++x) {
        const uint8_t v = pattern[((x - 6) % 6 + 6) % 6];
        src[y * kStride + x] = complement ? static_cast<uint8_t>(255 - v) : v;
      }
    }
    const uint8_t* origin = src.data() + 10 * kStride + 8;
    std::vector<uint8_t> want(kDstStride * 16);
    McHalfpelCenter_c(origin, kStride, want.data(), kDstStride, 16, 16);
    ASSERT_EQ(want[0], swap == 0 ? 255 : 0);
    for (int i = 0; i < 3; ++i) {
      if ((kernel_check::DetectedCpuFlags() & flags[i]) != flags[i]) continue;
      std::vector<uint8_t> got(kDstStride * 16);
      kernels[i](origin, kStride, got.data(), kDstStride, 16, 16);
      EXPECT_EQ(got, want) << "kernel " << i << " swap " << swap;
    }
  }
}

}  // namespace
}  // namespace PikeCommon
