/*
 * Checks the down-sampling kernels one by one, then the path CDownsampling takes through them. The
 * kernel tests run tables of vector members against scalar oracles on random planes and ask for
 * equal bytes. The picture tests build the expected result by calling portable kernels plane by
 * plane and compare it with Process, so they pin down the order of steps as well as the samples.
 * Others cover when work buffers appear, which general kernels a flag set installs, and how far
 * SSSE3 results may drift from the portable ones.
 */
#include "codec/h264/processing/downsampling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/processing/processing_test_support.h"

namespace DudoZE {
namespace {

using PikeCommon::kCpuSse;
using PikeCommon::kCpuSse41;
using PikeCommon::kCpuSsse3;

// The SSSE3 half members average vertical pairs first.
void DownsampleHalfVerticalFirst(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                                 int32_t src_stride, int32_t width, int32_t height) {
  // Sizes below 2 produce nothing; an odd last column or row is dropped by the integer halves
  // below.
  if (width < 2 || height < 2) return;
  for (int32_t i = 0; i < height / 2; ++i) {
    const uint8_t* a = src + 2 * i * src_stride;
    const uint8_t* c = a + src_stride;
    for (int32_t j = 0; j < width / 2; ++j) {
      // Both averages round up, so their order matters. With 0, 1 above 0, 3 the columns give 0
      // and 2, then 1; averaging along the rows first gives 1 and 2, then 2. Hence this separate
      // oracle.
      dst[i * dst_stride + j] = static_cast<uint8_t>(
          (((a[2 * j] + c[2 * j] + 1) >> 1) + ((a[2 * j + 1] + c[2 * j + 1] + 1) >> 1) + 1) >> 1);
    }
  }
}

// One kernel with the scalar function it must equal byte for byte, and the CPU flags it needs.
struct FixedMember {
  const char* name;
  uint32_t flags;
  PDownsampleFixedFunc kernel;
  PDownsampleFixedFunc oracle;
  int32_t ratio;  // 2, 3 (height argument is the output row count) or 4
};
// The SSSE3 half members are held to the vertical-first oracle; every other row uses the portable
// function of the same ratio.
const FixedMember kFixedMembers[] = {
    {"half_w32_sse", kCpuSse, &DownsampleHalfW32_sse, &DownsampleHalf_c, 2},
    {"half_w16_sse", kCpuSse, &DownsampleHalfW16_sse, &DownsampleHalf_c, 2},
    {"half_w32_ssse3", kCpuSsse3, &DownsampleHalfW32_ssse3, &DownsampleHalfVerticalFirst, 2},
    {"half_w16_ssse3", kCpuSsse3, &DownsampleHalfW16_ssse3, &DownsampleHalfVerticalFirst, 2},
    {"quarter_sse", kCpuSse, &DownsampleQuarter_sse, &DownsampleQuarter_c, 4},
    {"quarter_ssse3", kCpuSsse3, &DownsampleQuarter_ssse3, &DownsampleQuarter_c, 4},
    {"quarter_sse41", kCpuSse41, &DownsampleQuarter_sse41, &DownsampleQuarter_c, 4},
    {"third_ssse3", kCpuSsse3, &DownsampleThird_ssse3, &DownsampleThird_c, 3},
    {"third_sse41", kCpuSse41, &DownsampleThird_sse41, &DownsampleThird_c, 3},
};

class DownsampleKernel : public ::testing::TestWithParam<FixedMember> {};

// Sources allocated to exactly their samples (AddressSanitizer reports any read past them), and
// destination rows followed by canaries that must survive: tails are handled inside the planes.
TEST_P(DownsampleKernel, EqualsItsOracleInsideThePlanes) {
  const FixedMember& m = GetParam();
  MORVO_SKIP_UNLESS_CPU(m.flags, m.name);
  std::mt19937 random(PikeCommon::kernel_check::Seed());
  // The widths straddle the 16- and 32-byte steps (15, 16, 17 and 31, 32, 33) so that both full
  // vector steps and row tails run. Sizes below the ratio, such as width 2 with ratio 4, give no
  // output.
  for (int32_t width : {2, 3, 4, 15, 16, 17, 24, 31, 32, 33, 48, 50, 64, 97, 130}) {
    for (int32_t height : {2, 3, 4, 6, 9}) {
      const int32_t out_w = width / m.ratio;
      const int32_t out_h = height / m.ratio;
      // Third kernels count output rows: height 9 is passed as 3, while the half and quarter
      // kernels would get 9.
      const int32_t arg_h = m.ratio == 3 ? out_h : height;
      std::vector<uint8_t> src(static_cast<size_t>(width) * height);
      for (uint8_t& v : src) v = static_cast<uint8_t>(random());
      // Sixteen spare bytes end each row and one spare row ends the buffer, all holding 0xA5.
      // Width 17 at ratio 2 writes 8 bytes of a 24-byte row.
      const int32_t dst_stride = out_w + 16;
      std::vector<uint8_t> got(static_cast<size_t>(dst_stride) * (out_h + 1), 0xA5);
      std::vector<uint8_t> want = got;
      m.kernel(got.data(), dst_stride, src.data(), width, width, arg_h);
      m.oracle(want.data(), dst_stride, src.data(), width, width, arg_h);
      // Whole buffers are compared, padding included, so a stray write fails even when the samples
      // are right.
      ASSERT_EQ(got, want) << m.name << " " << width << "x" << height;
    }
  }
}

// The name field becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Members, DownsampleKernel, ::testing::ValuesIn(kFixedMembers),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResampleMember {
  const char* name;
  uint32_t flags;
  PResampleFunc kernel;
  PResampleFunc oracle;
};
// All general kernels, unlike the SSSE3 half ones, must equal the portable function exactly, with
// luma and chroma each held to their own.
const ResampleMember kResampleMembers[] = {
    {"luma_sse2", PikeCommon::kCpuSse2, &ResampleBilinearLuma_sse2, &ResampleBilinearLuma_c},
    {"chroma_sse2", PikeCommon::kCpuSse2, &ResampleBilinearChroma_sse2, &ResampleBilinearChroma_c},
    {"luma_ssse3", kCpuSsse3, &ResampleBilinearLuma_ssse3, &ResampleBilinearLuma_c},
    {"chroma_sse41", kCpuSse41, &ResampleBilinearChroma_sse41, &ResampleBilinearChroma_c},
    {"luma_avx2", PikeCommon::kCpuAvx2, &ResampleBilinearLuma_avx2, &ResampleBilinearLuma_c},
    {"chroma_avx2", PikeCommon::kCpuAvx2, &ResampleBilinearChroma_avx2, &ResampleBilinearChroma_c},
};

class ResampleKernel : public ::testing::TestWithParam<ResampleMember> {};

// Reduction and enlargement at many ratios: the same samples as the portable member, from a
// source allocated to exactly its samples into a destination of exactly its own.
TEST_P(ResampleKernel, EqualsPortableInsideThePlanes) {
  const ResampleMember& m = GetParam();
  MORVO_SKIP_UNLESS_CPU(m.flags, m.name);
  std::mt19937 random(PikeCommon::kernel_check::Seed());
  // Source width and height, then destination width and height. The list mixes enlargement, equal
  // size, one unchanged axis, whole column steps of 2, 3 and 4 (128 to 64, 300 to 100, 256 to 64),
  // a step just above 4 (250 to 61) and a very long one (200 to 9).
  const int32_t sizes[][4] = {{640, 360, 426, 240}, {320, 180, 213, 120}, {1280, 720, 1280, 360},
                              {64, 48, 37, 29},     {37, 29, 64, 48},     {17, 9, 40, 30},
                              {200, 100, 9, 5},     {16, 16, 16, 16},     {100, 3, 99, 2},
                              {128, 20, 64, 10},    {300, 40, 100, 20},   {256, 20, 64, 5},
                              {250, 30, 61, 12}};
  for (const auto& s : sizes) {
    const int32_t sw = s[0], sh = s[1], dw = s[2], dh = s[3];
    std::vector<uint8_t> src(static_cast<size_t>(sw) * sh);
    for (uint8_t& v : src) v = static_cast<uint8_t>(random());
    // Strides equal widths and nothing follows the last sample, so a vector store past the final
    // row leaves the allocation.
    std::vector<uint8_t> got(static_cast<size_t>(dw) * dh), want(got.size());
    m.kernel(got.data(), dw, dw, dh, src.data(), sw, sw, sh);
    m.oracle(want.data(), dw, dw, dh, src.data(), sw, sw, sh);
    ASSERT_EQ(got, want) << m.name << " " << sw << "x" << sh << " to " << dw << "x" << dh;
  }
}

INSTANTIATE_TEST_SUITE_P(Members, ResampleKernel, ::testing::ValuesIn(kResampleMembers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResampleBilinear, EdgesAndEnlargementStayInsideTheSource) {
  // 4x4 to 9x9 and 3x2 to 7x5: the right and lower neighbours are clamped to the last sample.
  for (const auto& sizes : {std::vector<int32_t>{4, 4, 9, 9}, std::vector<int32_t>{3, 2, 7, 5},
                            std::vector<int32_t>{8, 8, 1, 1}}) {
    const int32_t sw = sizes[0], sh = sizes[1], dw = sizes[2], dh = sizes[3];
    std::vector<uint8_t> src(static_cast<size_t>(sw) * sh);
    // 17 is odd, so the values stay distinct modulo 256 for these sources of at most 64 samples,
    // and a wrong position cannot match by chance.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(17 * i + 3);
    for (PResampleFunc kernel : {&ResampleBilinearLuma_c, &ResampleBilinearChroma_c}) {
      std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh, 0);
      kernel(dst.data(), dw, dw, dh, src.data(), sw, sw, sh);
      if (dw == 1) {
        EXPECT_EQ(dst[0], src[0]);  // 1x1: the first sample
        continue;
      }
      // The last column and row are nearest samples, so they hold source values.
      EXPECT_EQ(dst.back(), src[static_cast<size_t>(sw) * (sh - 1) + sw - 1]);
    }
  }
  // Halfway between columns 0 and 1 and rows 0 and 1.
  uint8_t luma[9], chroma[9];
  // The four upper-left samples weigh the same at the halfway point: (0 + 100 + 100 + 200) / 4 =
  // 100. The tolerance of 1 allows for fixed-point weights that add up to slightly less than one.
  const uint8_t grid[16] = {0, 100, 0, 0, 100, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ResampleBilinearLuma_c(luma, 3, 3, 3, grid, 4, 4, 4);
  ResampleBilinearChroma_c(chroma, 3, 3, 3, grid, 4, 4, 4);
  EXPECT_NEAR(luma[0], 100, 1);
  EXPECT_NEAR(chroma[0], 100, 1);
}

// Makes a picture whose planes differ, so a plane mix-up shows.
void FillPicture(TestPicture& pic, uint32_t seed) {
  std::mt19937 random(seed);
  // Plane 0 holds 0 to 199, plane 1 holds 20 to 219 and plane 2 holds 40 to 239, so the offset
  // never wraps a byte.
  for (int32_t p = 0; p < 3; ++p)
    for (int32_t y = 0; y < pic.PlaneHeight(p); ++y)
      for (int32_t x = 0; x < pic.PlaneWidth(p); ++x)
        pic.at(p, x, y) = static_cast<uint8_t>(random() % 200 + p * 20);
}

// Applies a fixed kernel plane by plane from `from` into `to` (the expected path's steps).
void Fixed(PDownsampleFixedFunc kernel, TestPicture& from, TestPicture& to, bool third = false) {
  // Set `third` for the third kernel, whose height argument is the output row count; the others
  // take the source height.
  for (int32_t p = 0; p < 3; ++p) {
    kernel(to.origin(p), to.stride(p), from.origin(p), from.stride(p), from.PlaneWidth(p),
           third ? to.PlaneHeight(p) : from.PlaneHeight(p));
  }
}
// Plane 0 goes through the luma kernel and planes 1 and 2 through the chroma kernel. The two round
// differently, so swapping them could change samples.
void Bilinear(TestPicture& from, TestPicture& to) {
  ResampleBilinearLuma_c(to.origin(0), to.stride(0), to.PlaneWidth(0), to.PlaneHeight(0),
                         from.origin(0), from.stride(0), from.PlaneWidth(0), from.PlaneHeight(0));
  for (int32_t p = 1; p < 3; ++p) {
    ResampleBilinearChroma_c(to.origin(p), to.stride(p), to.PlaneWidth(p), to.PlaneHeight(p),
                             from.origin(p), from.stride(p), from.PlaneWidth(p),
                             from.PlaneHeight(p));
  }
}

void ExpectSamePicture(TestPicture& got, TestPicture& want, const std::string& trace) {
  // A fatal assertion in a helper returns from the helper alone; the calling test goes on to its
  // next size.
  for (int32_t p = 0; p < 3; ++p) ASSERT_EQ(got.Plane(p), want.Plane(p)) << trace << " plane " << p;
}

// The path for each size pair, checked against the kernels applied by hand (portable members).
TEST(Downsampling, ChoosesHalfStepsPyramidAndOneStepKernels) {
  // Flags of 0 select the portable kernels, so the results can be compared exactly with the _c
  // functions.
  CDownsampling down(0);
  TestPicture hd(1280, 720);
  FillPicture(hd, 1);
  {
    TestPicture got(640, 360), want(640, 360);
    ASSERT_EQ(down.Process(0, hd.map(), got.map()), VP_RET_SUCCESS);
    Fixed(&DownsampleHalf_c, hd, want);
    ExpectSamePicture(got, want, "1280x720 to 640x360");
  }
  {
    // A ratio of 4 is expected as two half steps, not as one quarter kernel; the two can round
    // differently.
    TestPicture got(320, 180), half(640, 360), want(320, 180);
    down.Process(0, hd.map(), got.map());
    Fixed(&DownsampleHalf_c, hd, half);
    Fixed(&DownsampleHalf_c, half, want);
    ExpectSamePicture(got, want, "1280x720 to 320x180");
  }
  {
    // One half step gives 640x360. A second would give 320x180, below the target, so the general
    // kernels finish from there.
    TestPicture got(426, 240), half(640, 360), want(426, 240);
    down.Process(0, hd.map(), got.map());
    Fixed(&DownsampleHalf_c, hd, half);
    Bilinear(half, want);
    ExpectSamePicture(got, want, "1280x720 to 426x240");
  }
  {
    // The width does not change, so no half step fits and the general kernels read the source
    // directly.
    TestPicture got(1280, 360), want(1280, 360);
    down.Process(0, hd.map(), got.map());
    Bilinear(hd, want);
    ExpectSamePicture(got, want, "1280x720 to 1280x360");
  }
  TestPicture uhd(3840, 2160);
  FillPicture(uhd, 2);
  {
    TestPicture got(960, 540), half(1920, 1080), want(960, 540);
    down.Process(0, uhd.map(), got.map());
    Fixed(&DownsampleHalf_c, uhd, half);
    Fixed(&DownsampleHalf_c, half, want);
    ExpectSamePicture(got, want, "3840x2160 to 960x540");
  }
  {
    // Two columns more than the previous source, and the same target now comes from the quarter
    // kernel in one step: 3842 >> 2 is still 960.
    TestPicture wide(3842, 2160), got(960, 540), want(960, 540);
    FillPicture(wide, 3);
    down.Process(0, wide.map(), got.map());
    Fixed(&DownsampleQuarter_c, wide, want);
    ExpectSamePicture(got, want, "3842x2160 to 960x540");
  }
}

// The 6 MB of work buffers are made by the first scale that halves in steps, not before.
TEST(Downsampling, MakesWorkBuffersAtTheFirstScaleInSteps) {
  CDownsampling down(0);
  EXPECT_FALSE(down.HasBuffersForTest());
  TestPicture hd(1280, 720);
  FillPicture(hd, 5);
  // One exact half step and one direct general scale both go straight from source to destination,
  // so neither may create the buffers.
  TestPicture half_got(640, 360), narrow_got(1280, 360);
  ASSERT_EQ(down.Process(0, hd.map(), half_got.map()), VP_RET_SUCCESS);
  ASSERT_EQ(down.Process(0, hd.map(), narrow_got.map()), VP_RET_SUCCESS);
  EXPECT_FALSE(down.HasBuffersForTest());
  // Two half steps need somewhere to keep the 640x360 picture between them, which makes this the
  // first scale to create the buffers.
  TestPicture got(320, 180), half(640, 360), want(320, 180);
  ASSERT_EQ(down.Process(0, hd.map(), got.map()), VP_RET_SUCCESS);
  EXPECT_TRUE(down.HasBuffersForTest());
  Fixed(&DownsampleHalf_c, hd, half);
  Fixed(&DownsampleHalf_c, half, want);
  ExpectSamePicture(got, want, "1280x720 to 320x180");
}

TEST(Downsampling, WithoutBuffersThirdsAreOneStep) {
  CDownsampling down(0);
  down.DropBuffersForTest();
  // Both widths give 640 columns, as 1921 / 3 drops the remainder.
  for (int32_t width : {1920, 1921}) {
    TestPicture src(width, 1080), got(640, 360), want(640, 360);
    FillPicture(src, 4);
    ASSERT_EQ(down.Process(0, src.map(), got.map()), VP_RET_SUCCESS);
    Fixed(&DownsampleThird_c, src, want, true);
    ExpectSamePicture(got, want, "third " + std::to_string(width));
  }
}

// Each level replaces the general kernels of its column; a later level wins.
TEST(Downsampling, InstallsGeneralKernelsAtTheirLevels) {
  using namespace PikeCommon;
  // SSE alone installs no general kernel, SSE2 and AVX2 install both, SSSE3 only luma and SSE4.1
  // only chroma. The row without SSSE3 shows that the columns are chosen independently.
  const struct {
    uint32_t flags;
    PResampleFunc luma, chroma;
  } cases[] = {
      {0, &ResampleBilinearLuma_c, &ResampleBilinearChroma_c},
      {kCpuSse, &ResampleBilinearLuma_c, &ResampleBilinearChroma_c},
      {kCpuSse | kCpuSse2, &ResampleBilinearLuma_sse2, &ResampleBilinearChroma_sse2},
      {kCpuSse2 | kCpuSsse3, &ResampleBilinearLuma_ssse3, &ResampleBilinearChroma_sse2},
      {kCpuSse2 | kCpuSsse3 | kCpuSse41, &ResampleBilinearLuma_ssse3,
       &ResampleBilinearChroma_sse41},
      {kCpuSse2 | kCpuSse41, &ResampleBilinearLuma_sse2, &ResampleBilinearChroma_sse41},
      {kCpuSse2 | kCpuSsse3 | kCpuSse41 | kCpuAvx2, &ResampleBilinearLuma_avx2,
       &ResampleBilinearChroma_avx2},
  };
  for (const auto& c : cases) {
    // Only the installed pointers are compared and Process is not called, so the flags may name
    // levels the running CPU lacks.
    CDownsampling down(c.flags);
    EXPECT_EQ(down.ResampleLumaForTest(), c.luma) << std::hex << c.flags;
    EXPECT_EQ(down.ResampleChromaForTest(), c.chroma) << std::hex << c.flags;
  }
}

// Every CPU flag set gives the portable picture, except that each SSSE3 half step may differ by
// one (two half steps by two).
TEST(Downsampling, VectorMembersMatchThePortableStrategy) {
  const uint32_t flags = PikeCommon::kernel_check::DetectedCpuFlags();
  TestPicture src(1280, 720);
  FillPicture(src, 5);
  // The third number is the largest difference allowed with SSSE3. 426x240 stays at 1 although a
  // bilinear step follows the half step: a weighted mean of samples off by at most one is itself
  // off by at most one.
  for (const auto& size : {std::vector<int32_t>{640, 360, 1}, std::vector<int32_t>{426, 240, 1},
                           std::vector<int32_t>{320, 180, 2}}) {
    CDownsampling portable(0), vector(flags);
    TestPicture want(size[0], size[1]), got(size[0], size[1]);
    portable.Process(0, src.map(), want.map());
    vector.Process(0, src.map(), got.map());
    for (int32_t p = 0; p < 3; ++p) {
      const std::vector<uint8_t> a = got.Plane(p), b = want.Plane(p);
      for (size_t i = 0; i < a.size(); ++i) {
        const int32_t diff = std::abs(a[i] - b[i]);
        // Without SSSE3 every sample must match exactly.
        ASSERT_LE(diff, (flags & kCpuSsse3) ? size[2] : 0)
            << size[0] << " plane " << p << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace DudoZE
