/*
 * Checks the denoiser at two levels. One suite runs each SSE2 filter and its portable counterpart
 * on identical windows and compares the eight results. The other tests call CDenoiser::Process on
 * small pictures to pin down which samples change, which stay, and that a missing plane stops it
 * before any filtering.
 */
#include "codec/h264/processing/denoiser.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/processing/processing_test_support.h"

namespace DudoZE {
namespace {

using PikeCommon::kernel_check::GuardedOutput;

struct FilterMember {
  const char* name;
  uint32_t flags;
  PDenoiseFilterFunc kernel;
  PDenoiseFilterFunc oracle;
  int32_t radius;  // rows and columns read around the run
};
const FilterMember kFilterMembers[] = {
    {"bilateral_sse2", PikeCommon::kCpuSse2, &BilateralLumaFilter8_sse2, &BilateralLumaFilter8_c,
     1},
    {"waverage_sse2", PikeCommon::kCpuSse2, &WaverageChromaFilter8_sse2, &WaverageChromaFilter8_c,
     2},
};

class DenoiseFilter : public ::testing::TestWithParam<FilterMember> {};

// Same samples as the portable member on random and extreme windows allocated to exactly the
// samples the filter may read, at every alignment and several strides.
TEST_P(DenoiseFilter, EqualsPortable) {
  const FilterMember& m = GetParam();
  MORVO_SKIP_UNLESS_CPU(m.flags, m.name);
  using namespace PikeCommon::kernel_check;
  std::mt19937 random(Seed());
  for (Pattern pattern : kPatterns) {
    // The first stride packs the rows without a gap (10 for luma, 12 for chroma); -40 puts each
    // following row at a lower address.
    for (int32_t stride : {8 + 2 * m.radius, 32, -40}) {
      for (int32_t alignment = 0; alignment < 64; alignment += 3) {
        SampleArea got(8, 1, stride, alignment, m.radius);
        SampleArea want(8, 1, stride, alignment, m.radius);
        got.Fill(pattern, false, random);
        // Both areas need the same window before either kernel runs, since the kernels overwrite
        // their input.
        for (int32_t y = -m.radius; y <= m.radius; ++y)
          for (int32_t x = -m.radius; x < 8 + m.radius; ++x)
            want.origin()[y * stride + x] = got.origin()[y * stride + x];
        m.kernel(got.origin(), stride);
        m.oracle(want.origin(), stride);
        for (int32_t x = 0; x < 8; ++x)
          ASSERT_EQ(got.origin()[x], want.origin()[x])
              << m.name << " " << PatternName(pattern) << " stride " << stride << " at " << x;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Members, DenoiseFilter, ::testing::ValuesIn(kFilterMembers),
                         [](const auto& info) { return std::string(info.param.name); });

class Denoiser : public ::testing::TestWithParam<uint32_t> {};

// In a flat area the eight weights reach 256 and give 256 x 90 >> 8 = 90. Next to the 200 one
// weight drops to 0 and the centre takes its 32, still giving 90, while the 200 itself keeps the
// full 256. Column 5 lies in the first bilateral run; the Gaussian would turn the 200 into 117.
TEST_P(Denoiser, FlatAreasAndIsolatedSamplesStay) {
  CDenoiser denoiser(GetParam());
  TestPicture pic(32, 32);
  for (int32_t p = 0; p < 3; ++p) pic.FillPlane(p, 90);
  pic.at(0, 5, 5) = 200;  // every neighbour differs by more than 32
  ASSERT_EQ(denoiser.Process(0, pic.map(), nullptr), VP_RET_SUCCESS);
  for (int32_t p = 0; p < 3; ++p) {
    for (int32_t y = 0; y < pic.PlaneHeight(p); ++y)
      for (int32_t x = 0; x < pic.PlaneWidth(p); ++x)
        ASSERT_EQ(pic.at(p, x, y), (p == 0 && x == 5 && y == 5) ? 200 : 90) << p << " " << x;
  }
}

// W = 16: one 8-sample run at columns 1-8, the Gaussian on 9-14, edges untouched; chroma of a
// picture below 10 rows untouched.
TEST_P(Denoiser, BordersAndTailsAsTheLoopsReachThem) {
  CDenoiser denoiser(GetParam());
  TestPicture pic(16, 8), before(16, 8);
  pic.FillRandom(21);
  for (int32_t p = 0; p < 3; ++p)
    for (int32_t y = -2; y < pic.PlaneHeight(p) + 2; ++y)
      for (int32_t x = -2; x < pic.PlaneWidth(p) + 2; ++x) before.at(p, x, y) = pic.at(p, x, y);
  ASSERT_EQ(denoiser.Process(0, pic.map(), nullptr), VP_RET_SUCCESS);
  for (int32_t y = 0; y < 8; ++y) {
    EXPECT_EQ(pic.at(0, 0, y), before.at(0, 0, y));
    EXPECT_EQ(pic.at(0, 15, y), before.at(0, 15, y));
  }
  for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(pic.at(0, x, 7), before.at(0, x, 7));
  // Column 9 of row 1 is the Gaussian of the samples as they were when it ran.
  TestPicture check(16, 8);
  for (int32_t y = -1; y < 9; ++y)
    for (int32_t x = -1; x < 17; ++x) check.at(0, x, y) = before.at(0, x, y);
  // Row 1 is the first row filtered, so rows 0 and 2 are still original when column 9 is computed;
  // only columns 1-8 to its left have changed.
  for (int32_t x = 1; x <= 8; ++x) check.at(0, x, 1) = pic.at(0, x, 1);
  GaussianSmooth3x3(&check.at(0, 9, 1), check.stride(0));
  EXPECT_EQ(pic.at(0, 9, 1), check.at(0, 9, 1));
  // Chroma is 8 x 4 here, so the row loop from 2 to below 4 - 2 does nothing.
  EXPECT_EQ(pic.Plane(1), before.Plane(1));
  EXPECT_EQ(pic.Plane(2), before.Plane(2));
}

// Flags of 0 force the portable kernels; the detected flags select SSE2 where the CPU has it.
INSTANTIATE_TEST_SUITE_P(Cpu, Denoiser,
                         ::testing::Values(0u, PikeCommon::kernel_check::DetectedCpuFlags()));

TEST(DenoiserErrors, MissingChromaPlaneLeavesLumaUntouched) {
  CDenoiser denoiser(0);
  TestPicture pic(32, 32);
  pic.FillRandom(2);
  const std::vector<uint8_t> luma = pic.Plane(0);
  // Plane 2 is the last pointer tested, so filtering luma before all three are checked would fail
  // here.
  pic.map()->pPixel[2] = nullptr;
  EXPECT_EQ(denoiser.Process(0, pic.map(), nullptr), VP_RET_INVALID_PARAM);
  EXPECT_EQ(pic.Plane(0), luma);
}

}  // namespace
}  // namespace DudoZE
