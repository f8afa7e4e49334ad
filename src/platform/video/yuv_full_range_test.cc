/*
 * Checks the NV12 conversion, which works a few rows at a time, against a reference that converts
 * the picture in one libyuv pass. Both get the same random pixels, and the luma and chroma must
 * agree byte for byte. The second test feeds arguments that must be refused with -1.
 */
#include "platform/video/yuv_full_range.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <cstdint>
#include <random>
#include <vector>

namespace platform {
namespace {

// The whole picture in one libyuv pass, as the reference for the conversion's steps.
void ReferenceNv12(const uint8_t* argb, int argb_stride, int width, int height,
                   std::vector<uint8_t>* y, std::vector<uint8_t>* uv) {
  const int rows = height < 0 ? -height : height;
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (rows + 1) / 2;
  std::vector<uint8_t> u(static_cast<size_t>(chroma_width) * chroma_height);
  std::vector<uint8_t> v(u.size());
  y->assign(static_cast<size_t>(width) * rows, 0);
  uv->assign(static_cast<size_t>(chroma_width) * 2 * chroma_height, 0);
  // The signed height goes in as it is, so libyuv does the bottom-up flip itself, while the
  // buffers above are sized from its absolute value.
  ASSERT_EQ(libyuv::ARGBToJ420(argb, argb_stride, y->data(), width, u.data(), chroma_width,
                               v.data(), chroma_width, width, height),
            0);
  libyuv::MergeUVPlane(u.data(), chroma_width, v.data(), chroma_width, uv->data(), chroma_width * 2,
                       chroma_width, chroma_height);
}

TEST(YuvFullRangeTest, ArgbToNv12MatchesOneWholePicturePass) {
  // Odd sizes, a height that is no multiple of the conversion's steps, a bottom-up source and
  // the widest picture the encoders take (one chroma row per step).
  const struct {
    // Chroma width sets the step: 544 pixels give 272 and steps of 16 rows, 8192 give 4096 and
    // steps of 8192 / 4096 = 2 rows, so 5 rows end on a single one.
    int width, height;
  } kCases[] = {{544, 960}, {33, 17}, {1, 1}, {2, 2}, {1280, -719}, {8192, 5}};
  std::mt19937 rng(3);
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const int rows = c.height < 0 ? -c.height : c.height;
    const int argb_stride = c.width * 4 + 12;
    std::vector<uint8_t> argb(static_cast<size_t>(argb_stride) * rows);
    for (uint8_t& b : argb) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> want_y, want_uv;
    ReferenceNv12(argb.data(), argb_stride, c.width, c.height, &want_y, &want_uv);
    const int chroma_width = (c.width + 1) / 2;
    std::vector<uint8_t> y(want_y.size(), 0xEE), uv(want_uv.size(), 0xEE);
    ASSERT_EQ(ArgbToNv12FullRange(argb.data(), argb_stride, y.data(), c.width, uv.data(),
                                  chroma_width * 2, c.width, c.height),
              0);
    EXPECT_EQ(y, want_y);
    EXPECT_EQ(uv, want_uv);
  }
}

TEST(YuvFullRangeTest, ArgbToNv12RefusesBadArguments) {
  std::vector<uint8_t> argb(64 * 4), y(64), uv(64);
  EXPECT_EQ(ArgbToNv12FullRange(nullptr, 32, y.data(), 8, uv.data(), 8, 8, 8), -1);
  EXPECT_EQ(ArgbToNv12FullRange(argb.data(), 32, y.data(), 8, uv.data(), 8, 0, 8), -1);
  EXPECT_EQ(ArgbToNv12FullRange(argb.data(), 32, y.data(), 8, uv.data(), 8, 8, 0), -1);
  // Wider than the conversion's chroma step holds.
  EXPECT_EQ(ArgbToNv12FullRange(argb.data(), 32, y.data(), 8, uv.data(), 8, 16386, 1), -1);
}

}  // namespace
}  // namespace platform
