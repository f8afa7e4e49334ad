#include "codec/h264/encoder/x86/hpel_plane.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/motion_compensation.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

struct PlaneCase {
  const char* name;
  uint32_t flags;
  PikeMcFramePlaneFunc kernel;
};

// The row kernels of the MMX-extension level, driven over a frame the way the encoder's
// driver does (vertical sums of columns -2 .. width + 2 first).
void RowKernels(uint8_t* hor, uint8_t* ver, uint8_t* center, const uint8_t* src, intptr_t pitch,
                int32_t width, int32_t height, int16_t* buf) {
  for (int32_t y = 0; y < height; ++y) {
    HpelFilterVerRow_mmx(ver - 2, src - 2, buf, pitch, width + 5);
    HpelFilterCenterRow_mmx(center, buf + 2, width);
    HpelFilterHorRow_mmx(hor, src, width);
    hor += pitch;
    ver += pitch;
    center += pitch;
    src += pitch;
  }
}

const PlaneCase kPlaneCases[] = {
    {"row_kernels_mmx", kCpuSse2, &RowKernels},
    {"frame_sse2", kCpuSse2, &HpelFilterFrame_sse2},
    {"frame_ssse3", kCpuSsse3, &HpelFilterFrame_ssse3},
    {"frame_avx2", kCpuAvx2, &HpelFilterFrame_avx2},
};

// A padded picture and its three half-sample planes, all sharing one pitch, at a chosen
// alignment of the planes' column 0.
struct Planes {
  static constexpr int32_t kMargin = 8;
  Planes(int32_t width, int32_t height, int32_t alignment)
      : pitch(width + 2 * kMargin + 32 + 3),
        rows(height + 2 * kMargin),
        offset(kMargin * pitch + kMargin + alignment) {
    for (auto& p : data) p.assign(static_cast<size_t>(pitch) * rows + 64, 0xA5);
  }
  uint8_t* at(int i) { return data[i].data() + offset; }
  intptr_t pitch;
  int32_t rows;
  intptr_t offset;
  std::vector<uint8_t> data[4];  // source, horizontal, vertical, centre
};

class PlaneKernel : public ::testing::TestWithParam<PlaneCase> {};

// Every plane equals the portable filter's everywhere (including what it leaves untouched),
// for odd and aligned widths, any alignment of the planes, and every input pattern.
TEST_P(PlaneKernel, EqualsPortable) {
  const PlaneCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  const int32_t sizes[][2] = {{1, 1}, {7, 3}, {16, 16}, {33, 5}, {48, 17}, {80, 9}};
  for (kernel_check::Pattern pattern : kernel_check::kPatterns) {
    for (const auto& size : sizes) {
      for (int32_t alignment : {0, 5, 16, 27}) {
        const int32_t width = size[0], height = size[1];
        Planes got(width, height, alignment), want(width, height, alignment);
        kernel_check::FillPattern(got.data[0].data(), got.data[0].size(), pattern, false, random);
        want.data[0] = got.data[0];
        std::vector<int16_t> buf(width + 5), buf_c(width + 5);
        c.kernel(got.at(1), got.at(2), got.at(3), got.at(0), got.pitch, width, height, buf.data());
        McFramePlaneFilter_c(want.at(1), want.at(2), want.at(3), want.at(0), want.pitch, width,
                             height, buf_c.data());
        for (int i = 1; i < 4; ++i) {
          ASSERT_EQ(got.data[i], want.data[i])
              << "plane " << i << " " << kernel_check::PatternName(pattern) << " " << width << "x"
              << height << " alignment " << alignment;
        }
      }
    }
  }
}

// Vertical sums of +10710 at columns x - 2, x, x + 1, x + 3 and -2550 at x - 1, x + 2: the
// centre sample at x is 255, beyond what a 16-bit nested evaluation holds.
TEST_P(PlaneKernel, ExtremeAlternatingSumsGiveAnExactCentre) {
  const PlaneCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  const int32_t width = 32, height = 1, x = 12;
  Planes planes(width, height, 0);
  uint8_t* src = planes.at(0);
  for (int32_t r = -2; r <= 3; ++r) {
    const bool outer_rows = r == -1 || r == 2;
    for (int32_t col = -3; col < width + 3; ++col) {
      const int32_t k = ((col - x) % 3 + 3) % 3;  // x - 1 and x + 2 share k == 2
      const bool high_column = k != 2;
      src[r * planes.pitch + col] = (high_column != outer_rows) ? 255 : 0;
    }
  }
  std::vector<int16_t> buf(width + 5);
  c.kernel(planes.at(1), planes.at(2), planes.at(3), src, planes.pitch, width, height, buf.data());
  EXPECT_EQ(planes.at(3)[x], 255);
}

INSTANTIATE_TEST_SUITE_P(X86, PlaneKernel, ::testing::ValuesIn(kPlaneCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
