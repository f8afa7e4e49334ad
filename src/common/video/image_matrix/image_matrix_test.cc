/*
 * Exercises ImageMatrix, which crops, rotates, scales and converts pictures between pixel formats,
 * with small synthetic images whose expected bytes can be worked out by hand. A test sets the
 * source and output geometry, calls Init to have it checked and then Process to fill a buffer that
 * the test owns. Destinations of the successful conversions start as zeros, which is neither black
 * (16) nor white (235) video-range luma, so an area left unwritten shows up. Refusals are checked
 * through the return codes of the same calls.
 */
#include "common/video/image_matrix/image_matrix.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <vector>

namespace avcore {
namespace {

constexpr int32_t kI420 = 5;
constexpr int32_t kABGR = 4;

uint32_t Fourcc(int32_t index) {
  uint32_t f = 0;
  ImageMatrix::GetFourcc(index, &f);
  return f;
}

// The source format is stored as a resolved fourcc, while the output format is passed on as an
// index. The crop is the whole unrotated source. Init is left to the test, so that it can check
// the result or change the geometry first.
ImageMatrix Make(int32_t sw, int32_t sh, int32_t src_format, int32_t ow, int32_t oh,
                 int32_t out_format, int32_t alignment = 1) {
  ImageMatrix m;
  m.source_width = sw;
  m.source_height = sh;
  m.source_fourcc = Fourcc(src_format);
  m.SetOutputFormat(ow, oh, out_format, alignment);
  m.SetRotationAndCrop(0, 0, 0, sw, sh);
  return m;
}

TEST(ImageMatrixTest, MapsFormatIndexesAndRefusesOthers) {
  EXPECT_EQ(Fourcc(4), libyuv::FOURCC_ABGR);
  EXPECT_EQ(Fourcc(9), libyuv::FOURCC_I420);
  EXPECT_EQ(Fourcc(10), libyuv::FOURCC_NV21);
  EXPECT_EQ(Fourcc(12), libyuv::FOURCC_YU24);
  EXPECT_EQ(Fourcc(13), ImageMatrix::kNoFourcc);
  EXPECT_EQ(Fourcc(-1), ImageMatrix::kNoFourcc);
  // Index 13 has no fourcc, so the unknown source format must surface as a failed Init.
  ImageMatrix m = Make(16, 16, 13, 16, 16, kI420);
  EXPECT_EQ(m.Init(), -1);
}

TEST(ImageMatrixTest, SameSizeAndFormatIsAPlainCopyOfTheWholePicture) {
  // An RGBA picture copies all 4 bytes of every pixel.
  ImageMatrix m = Make(8, 4, kABGR, 8, 4, kABGR);
  ASSERT_EQ(m.Init(), 0);
  EXPECT_TRUE(m.pass_through());
  // 8 x 4 pixels of 4 bytes give 128 bytes with the distinct values 0 to 127, so one misplaced
  // byte breaks the comparison.
  std::vector<uint8_t> src(8 * 4 * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> dst(src.size(), 0);
  ASSERT_EQ(m.Process(src.data(), dst.data()), 0);
  EXPECT_EQ(dst, src);
}

TEST(ImageMatrixTest, RefusesBadArgumentsAndCropsOutsideTheSource) {
  ImageMatrix m = Make(8, 8, kI420, 8, 8, kI420);
  std::vector<uint8_t> buf(8 * 8 * 3 / 2);
  EXPECT_EQ(m.Process(buf.data(), buf.data()), ImageMatrix::kErrArguments);  // before Init
  // A crop 8 wide starting at x = 4 ends at column 12 of an 8-column source. After this refusal a
  // valid crop makes the same object usable again.
  m.SetRotationAndCrop(0, 4, 0, 8, 8);
  EXPECT_EQ(m.Init(), -1);
  m.SetRotationAndCrop(0, 0, 0, 8, 8);
  ASSERT_EQ(m.Init(), 0);
  EXPECT_EQ(m.Process(nullptr, buf.data()), ImageMatrix::kErrArguments);
  EXPECT_EQ(m.Process(buf.data(), nullptr), ImageMatrix::kErrArguments);
}

// The crop is given in the rotated picture and read back in source coordinates. At 90 degrees, x
// 2, y 4, w 10, h 6 starts at source column 4 and at row 100 - (2 + 10) = 88, with width and
// height swapped to 6 x 10. No Init is needed before the accessors are read.
TEST(ImageMatrixTest, RotationMapsTheCropBackToSourceCoordinates) {
  struct Case {
    int32_t rotation;
    int32_t x, y, w, h;
    int32_t cx, cy, cw, ch;
  } cases[] = {
      {0, 2, 4, 10, 6, 2, 4, 10, 6},
      {90, 2, 4, 10, 6, 4, 100 - 12, 6, 10},
      {180, 2, 4, 10, 6, 200 - 12, 100 - 10, 10, 6},
      {270, 2, 4, 10, 6, 200 - 10, 2, 6, 10},
  };
  for (const Case& c : cases) {
    ImageMatrix m;
    m.source_width = 200;
    m.source_height = 100;
    m.SetRotationAndCrop(c.rotation, c.x, c.y, c.w, c.h);
    EXPECT_EQ(m.crop_x(), c.cx) << c.rotation;
    EXPECT_EQ(m.crop_y(), c.cy) << c.rotation;
    EXPECT_EQ(m.crop_width(), c.cw) << c.rotation;
    EXPECT_EQ(m.crop_height(), c.ch) << c.rotation;
  }
}

// A white I420 picture of w x h.
std::vector<uint8_t> White(int32_t w, int32_t h) {
  // Luma fills the first w * h bytes with 235. The two quarter-size chroma planes keep the neutral
  // 128.
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::fill(p.begin(), p.begin() + w * h, 235);
  return p;
}

TEST(ImageMatrixTest, FourByThreeIntoSixteenByNineGetsCentredPillarbox) {
  ImageMatrix m = Make(64, 48, kI420, 128, 72, kI420);
  ASSERT_EQ(m.Init(), 0);
  std::vector<uint8_t> dst(128 * 72 * 3 / 2, 0);
  ASSERT_EQ(m.Process(White(64, 48).data(), dst.data()), 0);
  // Scaled width 64 / (48 / 72) = 96: bars of 16 columns each side.
  const int row = 36 * 128;
  // Columns 5 and 122 lie in the bars (0 to 15 and 112 to 127), columns 20 and 107 in the picture
  // between them.
  EXPECT_EQ(dst[row + 5], 16);
  EXPECT_EQ(dst[row + 122], 16);
  EXPECT_EQ(dst[row + 20], 235);
  EXPECT_EQ(dst[row + 107], 235);
  // The U plane starts at 128 * 72 and is 64 wide. Its column 2 belongs to the left bar, which
  // must have neutral chroma to look black.
  EXPECT_EQ(dst[128 * 72 + 18 * 64 + 2], 128);
}

TEST(ImageMatrixTest, NearlyEqualRatiosStretchWithoutBars) {
  ImageMatrix m = Make(100, 48, kI420, 102, 48, kI420);  // width ratios 0.98 and 1
  ASSERT_EQ(m.Init(), 0);
  std::vector<uint8_t> dst(102 * 48 * 3 / 2, 0);
  ASSERT_EQ(m.Process(White(100, 48).data(), dst.data()), 0);
  // The first and last columns are already picture; a strictly proportional fit would leave two
  // columns for bars.
  EXPECT_EQ(dst[24 * 102 + 0], 235);
  EXPECT_EQ(dst[24 * 102 + 101], 235);
}

TEST(ImageMatrixTest, RotationNinetyYieldsTheRequestedOrientation) {
  // A 16 x 8 source turned by 90 with the whole rotated picture (8 wide, 16 high) as crop.
  ImageMatrix m;
  // Make is not used here because it fixes the rotation at 0 and the crop at the source size.
  m.source_width = 16;
  m.source_height = 8;
  m.source_fourcc = Fourcc(kI420);
  m.SetOutputFormat(8, 16, kI420, 1);
  m.SetRotationAndCrop(90, 0, 0, 8, 16);
  ASSERT_EQ(m.Init(), 0);
  std::vector<uint8_t> src = White(16, 8);
  for (int y = 0; y < 8; ++y) src[y * 16] = 16;  // the left column dark
  std::vector<uint8_t> dst(8 * 16 * 3 / 2, 0);
  ASSERT_EQ(m.Process(src.data(), dst.data()), 0);
  // Turned clockwise, the left column becomes the top row.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(dst[x], 16) << x;
  // Row 8 of the output comes from source column 8, which is still white.
  EXPECT_EQ(dst[8 * 8 + 3], 235);
}

TEST(ImageMatrixTest, RgbaBitmapConvertsToVideoRangeI420) {
  // The push-image path: a red RGBA bitmap into I420 of another size.
  ImageMatrix m = Make(20, 10, kABGR, 40, 20, kI420);
  ASSERT_EQ(m.Init(), 0);
  std::vector<uint8_t> src(20 * 10 * 4);
  for (size_t i = 0; i < src.size(); i += 4) {
    // Bytes 0 and 3 of a pixel are red and alpha.
    src[i] = 255;
    src[i + 3] = 255;
  }
  std::vector<uint8_t> dst(40 * 20 * 3 / 2, 0);
  ASSERT_EQ(m.Process(src.data(), dst.data()), 0);
  EXPECT_NEAR(dst[10 * 40 + 20], 82, 2);              // Y of red, BT.601 video range
  // After 800 luma bytes come 200 bytes of U and then V, both 20 wide; row 5, column 10 is the
  // middle of the picture.
  EXPECT_NEAR(dst[800 + 5 * 20 + 10], 90, 2);         // U
  EXPECT_NEAR(dst[800 + 200 + 5 * 20 + 10], 240, 2);  // V
}

TEST(ImageMatrixTest, OutputAlignmentWidensTheImageToTheStride) {
  ImageMatrix m = Make(10, 8, kI420, 10, 8, kI420, 16);
  // A width of 10 rounded up to a multiple of 16 gives 16, so equal sizes and formats no longer
  // allow a plain copy.
  EXPECT_EQ(m.output_stride(), 16);
  ASSERT_EQ(m.Init(), 0);
  EXPECT_FALSE(m.pass_through());
  std::vector<uint8_t> dst(16 * 8 * 3 / 2, 0);
  ASSERT_EQ(m.Process(White(10, 8).data(), dst.data()), 0);
  EXPECT_EQ(dst[4 * 16 + 5], 235);
}

TEST(ImageMatrixTest, ReleaseResetsTheGeometry) {
  ImageMatrix m = Make(8, 8, kI420, 8, 8, kI420);
  ASSERT_EQ(m.Init(), 0);
  m.Release();
  EXPECT_EQ(m.source_fourcc, ImageMatrix::kNoFourcc);
  EXPECT_EQ(m.output_stride(), 0);
  // A released object has to be configured again before Init can succeed.
  EXPECT_EQ(m.Init(), -1);
}

}  // namespace
}  // namespace avcore
