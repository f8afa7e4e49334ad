/*
 * Checks the portable rotation kernels on planes small enough to work out by hand, then the
 * strategy that picks a kernel by angle. The strategy test tells a refusal from a rotation by
 * whether the zeroed destination planes have changed.
 */
#include "codec/h264/processing/image_rotating.h"

#include <gtest/gtest.h>

#include <vector>

namespace DudoZE {
namespace {

TEST(ImageRotating, RotatesAPlaneByEachAngle) {
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};  // 2 wide, 3 high
  struct Case {
    PImageRotateFunc kernel;
    std::vector<uint8_t> want;
  };
  // The source rows are 1 2, 3 4 and 5 6. Turned by 90 degrees the picture is 3 wide and 2 high,
  // and its first row is the left column read upwards: 5 3 1.
  const Case cases[] = {{&RotatePlane90_c, {5, 3, 1, 6, 4, 2}},
                        {&RotatePlane180_c, {6, 5, 4, 3, 2, 1}},
                        {&RotatePlane270_c, {2, 4, 6, 1, 3, 5}}};
  for (const Case& c : cases) {
    std::vector<uint8_t> dst(6, 0);
    c.kernel(src, 1, 2, 3, dst.data());
    EXPECT_EQ(dst, c.want);
  }
  // Two-byte elements move as units.
  const uint8_t pairs[4] = {1, 2, 3, 4};  // 2 x 1 of 2-byte elements
  std::vector<uint8_t> dst(4, 0);
  // Reversing single bytes would give 4 3 2 1 instead.
  RotatePlane180_c(pairs, 2, 2, 1, dst.data());
  EXPECT_EQ(dst, (std::vector<uint8_t>{3, 4, 1, 2}));
}

struct I420 {
  // The map points into this object's own vectors, so a copy's map would still refer to the
  // original's planes.
  I420(int32_t w, int32_t h, uint8_t v) : y(w * h, v), u(w * h / 4, v), v_(w * h / 4, v) {
    map.pPixel[0] = y.data();
    map.pPixel[1] = u.data();
    map.pPixel[2] = v_.data();
    map.iSizeInBits = 8;
    map.eFormat = VP_FORMAT_I420;
    map.sRect.iRectWidth = w;
    map.sRect.iRectHeight = h;
    for (int32_t p = 0; p < 3; ++p) map.iStride[p] = p ? w / 2 : w;
  }
  std::vector<uint8_t> y, u, v_;
  VpPixelMap map;
};

TEST(ImageRotating, RefusesOtherAnglesAndFormatsWithoutWriting) {
  CImageRotating rotating(0);
  // The destination has the sides swapped, as a quarter turn makes 4x2 into 2x4.
  I420 src(4, 2, 9), dst(2, 4, 0);
  EXPECT_EQ(rotating.Process(45, &src.map, &dst.map), VP_RET_NOT_SUPPORTED);
  EXPECT_EQ(rotating.Process(0, &src.map, &dst.map), VP_RET_NOT_SUPPORTED);
  src.map.eFormat = VP_FORMAT_I420_ALT;
  EXPECT_EQ(rotating.Process(90, &src.map, &dst.map), VP_RET_NOT_SUPPORTED);
  EXPECT_EQ(dst.y, std::vector<uint8_t>(8, 0));
  src.map.eFormat = VP_FORMAT_I420;
  ASSERT_EQ(rotating.Process(90, &src.map, &dst.map), VP_RET_SUCCESS);
  EXPECT_EQ(dst.y, std::vector<uint8_t>(8, 9));
  EXPECT_EQ(dst.v_, std::vector<uint8_t>(2, 9));

  // Through the framework the strategy gets angle 0.
  CVpFrameWork framework;
  I420 again(2, 4, 0);
  EXPECT_EQ(framework.Process(VP_METHOD_IMAGE_ROTATE, &src.map, &again.map), VP_RET_NOT_SUPPORTED);
  EXPECT_EQ(again.y, std::vector<uint8_t>(8, 0));
}

}  // namespace
}  // namespace DudoZE
