/*
 * Checks the geometry, texture coordinates and colour conversion that MTLRenderer works out, and
 * the pixel size that GLView reports. The drawing tests build a new renderer, create it, give it a
 * display size and settings, and only then call PrepareDraw, whose results they read back. The
 * colour test needs no draw. The view test follows a size from the layout call to a delegate that
 * the test itself owns.
 */
#include <gtest/gtest.h>

#include <vector>

#include "render/gl_view.h"
#include "render/mtl_renderer.h"

namespace avcore {
namespace {

TEST(MTLRendererTest, ViewportsByDisplayMode) {
  // Fit: 750 * 720 / 1280 = 421.875 high, centred at (1334 - 421.875) / 2 = 456.0625. Fill: about
  // 2371.56 wide, so x is negative, about -810.78. Mode 9 expects the frame's own size at the
  // origin.
  struct Case {
    int32_t mode;
    double x, y, w, h;
  } cases[] = {
      {MTLRenderer::kDisplayAuto, 0, 456.0625, 750, 421.875},  // orientations differ: fit
      {MTLRenderer::kDisplayStretch, 0, 0, 750, 1334},
      {MTLRenderer::kDisplayFit, 0, 456.0625, 750, 421.875},
      {MTLRenderer::kDisplayFill, (750 - 1280 * 1334 / 720.0) * 0.5, 0, 1280 * 1334 / 720.0, 1334},
      {9, 0, 0, 1280, 720},
  };
  for (const Case& c : cases) {
    MTLRenderer renderer;
    renderer.create();
    renderer.changeDisplaySize(750, 1334);
    renderer.setDisplayMode(c.mode);
    renderer.PrepareDraw(1280, 720, 0);
    const MTLRenderer::Viewport& v = renderer.viewport();
    EXPECT_NEAR(v.originX, c.x, 0.01) << c.mode;
    EXPECT_NEAR(v.originY, c.y, 0.01) << c.mode;
    EXPECT_NEAR(v.width, c.w, 0.01) << c.mode;
    EXPECT_NEAR(v.height, c.h, 0.01) << c.mode;
    EXPECT_EQ(v.znear, 1);
  }
}

TEST(MTLRendererTest, TextureCoordinatesForRotationAndMirror) {
  // Four (u, v) pairs. Mirroring at rotation 0 swaps u within each pair of corners; 180 degrees
  // flips both u and v.
  struct Case {
    int32_t buffer_rotation;
    bool mirror;
    std::vector<float> coordinates;
  } cases[] = {
      {0, false, {0, 0, 1, 0, 0, 1, 1, 1}},   {0, true, {1, 0, 0, 0, 1, 1, 0, 1}},
      {90, true, {1, 1, 1, 0, 0, 1, 0, 0}},   {180, false, {1, 1, 0, 1, 1, 0, 0, 0}},
      {270, false, {1, 0, 1, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    MTLRenderer renderer;
    renderer.create();
    renderer.changeDisplaySize(100, 100);
    renderer.setMirror(c.mirror);
    renderer.PrepareDraw(64, 48, c.buffer_rotation);
    const auto& t = renderer.textureCoordinates();
    EXPECT_EQ(std::vector<float>(t, t + 8), c.coordinates) << c.buffer_rotation << c.mirror;
  }
}

TEST(MTLRendererTest, RotationSumOutsideTheTableKeepsCoordinatesAndSize) {
  MTLRenderer renderer;
  renderer.create();
  renderer.changeDisplaySize(200, 100);
  // In mode 9 the viewport shows the frame size directly, so a width of 64 proves that width and
  // height were not swapped.
  renderer.setDisplayMode(9);
  renderer.setRotation(360);
  renderer.PrepareDraw(64, 48, 90);  // 450
  const auto& t = renderer.textureCoordinates();
  EXPECT_EQ(std::vector<float>(t, t + 8), (std::vector<float>{0, 0, 1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(renderer.viewport().width, 64);
}

TEST(MTLRendererTest, ColourMatrixFollowsTheColourSpace) {
  MTLRenderer renderer;
  avbase::ColorSpace space;
  space.SetMatrix(1);
  space.SetRange(2);
  renderer.setupColorSpace(space);
  // Indexed by column, then row: 1.5748 is the BT.709 weight of Cr in red.
  EXPECT_FLOAT_EQ(renderer.colorConversion().columns[2][0], 1.5748f);
  EXPECT_FLOAT_EQ(renderer.colorConversion().offset[0], 0);
  space.SetMatrix(9);  // not in the table: BT.601 limited
  renderer.setupColorSpace(space);
  EXPECT_FLOAT_EQ(renderer.colorConversion().columns[0][0], 1.164f);
  // Limited range starts at 16, and -16 / 255 is about -0.0627451.
  EXPECT_FLOAT_EQ(renderer.colorConversion().offset[0], -0.062745101749897f);
  EXPECT_FALSE(MTLRenderer::isMetalAvailable());
}

class SizeRecorder : public avbase::ViewDelegate {
 public:
  void OnDisplaySizeChanged(int32_t w, int32_t h) override { sizes.push_back({w, h}); }
  std::vector<std::pair<int32_t, int32_t>> sizes;
};

TEST(GLViewTest, ReportsItsPixelSizeToALiveDelegateOnly) {
  GLView view(375, 667, 2, nullptr);
  auto delegate = std::make_shared<SizeRecorder>();
  view.setViewDelegate(delegate);
  view.layoutSubviews();
  // Fatal on mismatch, so the next line cannot index an empty vector.
  ASSERT_EQ(delegate->sizes.size(), 1u);
  EXPECT_EQ(delegate->sizes[0], std::make_pair(750, 1334));
  EXPECT_EQ(view.getDisplayWidth(), 750);
  // 100.25 * 2 = 200.5 must become 201, so truncating would fail.
  view.setFrame(100.25f, 10);
  // Drops the last owner, provided that the view holds the delegate weakly.
  delegate.reset();
  view.layoutSubviews();  // no delegate left: skipped
  EXPECT_EQ(view.getDisplayWidth(), 201);
}

}  // namespace
}  // namespace avcore
