/*
 * Checks how views are laid out, placed, drawn and grouped. The ViewLayoutTest cases run without
 * GL: a view with no shader library still goes through layout and matrix work, which is all they
 * look at. The ViewDrawTest cases draw a red and blue texture into a 16 x 16 target and read
 * single pixels back. After ApplyOperation, a null operation pointer means that the view took the
 * operation.
 */
#include <gtest/gtest.h>

#include <vector>

#include "render/basic_view.h"
#include "render/gl_test_util.h"
#include "render/gl_util.h"
#include "render/render_target.h"
#include "render/shader_library.h"
#include "render/view_group.h"
#include "render/view_test_util.h"

namespace avcore {
namespace {

// Counts the layout hook in place of BasicView's own handling, so a test can tell a fresh layout
// from a draw that kept the old one.
class CountingView : public BasicView {
 public:
  CountingView() : BasicView(11, 1, 1) {}
  void OnSizeChanged() override { ++size_changes; }
  int size_changes = 0;
};

TEST(ViewLayoutTest, PixelSizeIsAppliedOnceAndOnlyOnRealChanges) {
  CountingView view;  // no shader library: nothing is drawn, no GL needed
  // Layout comes before Render in Draw, so the pixel size is set even though nothing can be drawn.
  EXPECT_EQ(view.Draw(1280, 720, 0), kOpResultNothingToDraw);
  EXPECT_EQ(view.pixel_width(), 1280);
  EXPECT_EQ(view.pixel_height(), 720);
  EXPECT_EQ(view.size_changes, 1);
  EXPECT_EQ(view.layout_state(), View::kLayoutApplied);
  // 0.4 of a pixel is under the half-pixel threshold, so the stored 1280 stays; the full pixel in
  // the next draw is over it.
  view.Draw(1280.4f, 720, 0);
  EXPECT_EQ(view.size_changes, 1);
  view.Draw(1281, 720, 0);
  EXPECT_EQ(view.size_changes, 2);
  EXPECT_EQ(view.pixel_width(), 1281);

  auto size = MakeOperation(kOpSetSize, {0.5f, 0.5f, 1});
  EXPECT_EQ(view.ApplyOperation(size), kOpResultHandled);
  EXPECT_FALSE(size);  // taken
  EXPECT_EQ(view.layout_state(), View::kLayoutPending);
  // The size operation made the layout pending again, and 1280 * 0.5 gives 640.
  view.Draw(1280, 720, 0);
  EXPECT_EQ(view.pixel_width(), 640);
  EXPECT_EQ(view.size_changes, 3);

  // Frozen layout survives a size operation and still follows real changes.
  auto freeze = MakeOperation(kOpFreezeLayout);
  EXPECT_EQ(view.ApplyOperation(freeze), kOpResultHandled);
  EXPECT_TRUE(freeze);  // not taken
  auto again = MakeOperation(kOpSetSize, {0.25f, 0.25f, 1});
  view.ApplyOperation(again);
  EXPECT_EQ(view.layout_state(), View::kLayoutFrozen);
  // 1280 * 0.25 is 320 against a stored 640, so the half-pixel comparison triggers the layout
  // although the state is not pending.
  view.Draw(1280, 720, 0);
  EXPECT_EQ(view.pixel_width(), 320);
  EXPECT_EQ(view.size_changes, 4);
}

TEST(ViewLayoutTest, OperationsPlaceTheViewInParentFractions) {
  CountingView view;
  auto middle = MakeOperation(kOpSetPosition, {0.5f, 0.5f, 0});
  EXPECT_EQ(view.ApplyOperation(middle), kOpResultHandled);
  EXPECT_FLOAT_EQ(view.position().x, 0);
  EXPECT_FLOAT_EQ(view.position().y, 0);
  // The top left corner in parent fractions is (-1, 1) in clip units, because y points up there.
  auto corner = MakeOperation(kOpSetPosition, {0, 0, 0});
  view.ApplyOperation(corner);
  EXPECT_FLOAT_EQ(view.position().x, -1);
  EXPECT_FLOAT_EQ(view.position().y, 1);

  auto unknown = MakeOperation(0x10099);
  EXPECT_EQ(view.ApplyOperation(unknown), kOpResultUnknown);
  EXPECT_TRUE(unknown);
  // One float where three are needed: the operation is refused before anything is written, so x
  // keeps its earlier -1.
  auto short_payload = MakeOperation(kOpSetPosition, {0.5f});
  EXPECT_EQ(view.ApplyOperation(short_payload), kOpResultUnknown);
  EXPECT_TRUE(short_payload);
  EXPECT_FLOAT_EQ(view.position().x, -1);

  // An axis with angle 0 leaves the matrix without rotation.
  view.ComputeMatrix();
  const Matrix4 before = view.projection_matrix();
  auto rotation = MakeOperation(kOpSetRotation, {0, 0, 0, 1});
  EXPECT_EQ(view.ApplyOperation(rotation), kOpResultHandled);
  EXPECT_TRUE(view.has_rotation_axis());
  view.ComputeMatrix();
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(view.projection_matrix()[i], before[i]);
  // Nothing has been drawn yet, so the pixel width is 0 and PlacementMatrix uses its fallback
  // aspect of 1.
  auto quarter = MakeOperation(kOpSetRotation, {1.5707964f, 0, 0, 1});
  view.ApplyOperation(quarter);
  view.ComputeMatrix();
  // Entry 1 is how much x adds to the clip-space y, which a turn about the z axis changes.
  EXPECT_NE(view.projection_matrix()[1], before[1]);
  // This only raises a flag; the axis is freed by the ComputeMatrix call that follows.
  view.ResetRotation();
  view.ComputeMatrix();
  EXPECT_FALSE(view.has_rotation_axis());
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(view.projection_matrix()[i], before[i]);
}

class ViewDrawTest : public ViewGlTest {
 protected:
  static constexpr int kSize = 16;

  void SetUp() override {
    ViewGlTest::SetUp();
    // A skip or failure in the base SetUp returns only from that function, so it is checked again
    // before any GL call here.
    if (IsSkipped() || HasFatalFailure()) return;
    // Left half red, right half blue.
    const uint8_t pixels[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    GlUtil::CreateTexture(&texture_, pixels, GL_RGBA, 2, 1, GlUtil::kTextureNearest);
  }
  void TearDown() override {
    // The texture goes before the base class tears down what SetUp built first. It is still 0 if
    // the test was skipped.
    if (texture_) GlUtil::DeleteTextures(&texture_, 1);
    ViewGlTest::TearDown();
  }

  // Draws the view into the cleared target; returns RGBA rows top first.
  std::vector<uint8_t> DrawView(View* view) {
    return ViewGlTest::DrawView(view, kSize, kSize).rgba;
  }

  // The pointer refers into the vector, so the picture must outlive it; a temporary lasts only to
  // the end of the statement. Pixel (1, 2) starts at byte (2 * 16 + 1) * 4 = 132.
  static const uint8_t* Pixel(const std::vector<uint8_t>& rgba, int x, int y) {
    return &rgba[(y * kSize + x) * 4];
  }

  GLuint texture_ = 0;
};

TEST_F(ViewDrawTest, DefaultViewFillsTheTarget) {
  BasicView view(11, 1, 1);
  view.SetShaderLibrary(library_.get());
  view.SetTexture(static_cast<int32_t>(texture_));
  const std::vector<uint8_t> picture = DrawView(&view);
  EXPECT_EQ(Pixel(picture, 0, 0)[0], 255);
  EXPECT_EQ(Pixel(picture, 0, kSize - 1)[0], 255);
  EXPECT_EQ(Pixel(picture, kSize - 1, 0)[2], 255);
  EXPECT_EQ(Pixel(picture, kSize - 1, kSize - 1)[2], 255);
}

TEST_F(ViewDrawTest, MirrorTwiceRestoresThePicture) {
  BasicView view(11, 1, 1);
  view.SetShaderLibrary(library_.get());
  view.SetTexture(static_cast<int32_t>(texture_));
  const std::vector<uint8_t> original = DrawView(&view);
  auto mirror = MakeOperation(kOpToggleMirrorX);
  EXPECT_EQ(view.ApplyOperation(mirror), kOpResultHandled);
  const std::vector<uint8_t> mirrored = DrawView(&view);
  EXPECT_EQ(Pixel(mirrored, 0, 0)[2], 255);  // blue on the left now
  EXPECT_EQ(Pixel(mirrored, 0, 0)[0], 0);
  // The same operation object can be applied twice because toggles leave it with the caller.
  view.ApplyOperation(mirror);
  EXPECT_TRUE(mirror);  // the view never takes a toggle
  EXPECT_EQ(DrawView(&view), original);
  auto flip = MakeOperation(kOpToggleMirrorY);
  view.ApplyOperation(flip);
  view.ApplyOperation(flip);
  EXPECT_EQ(DrawView(&view), original);
}

TEST_F(ViewDrawTest, QuarterSizeAtTheMiddleCoversTheMiddleQuarter) {
  BasicView view(11, 1, 1);
  view.SetShaderLibrary(library_.get());
  view.SetTexture(static_cast<int32_t>(texture_));
  auto position = MakeOperation(kOpSetPosition, {0.5f, 0.5f, 0});
  auto size = MakeOperation(kOpSetSize, {0.25f, 0.25f, 1});
  view.ApplyOperation(position);
  view.ApplyOperation(size);
  const std::vector<uint8_t> picture = DrawView(&view);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // A quarter of 16 is 4 pixels, centred on 8, which covers pixels 6 to 9. Red and blue are
      // added up so that either half of the texture counts as drawn.
      const bool inside = x >= 6 && x <= 9 && y >= 6 && y <= 9;
      const uint8_t* p = Pixel(picture, x, y);
      EXPECT_EQ(p[0] + p[2] > 0, inside) << x << "," << y;
    }
  }
  // Top-left corner position: the centre sits on the corner, a quarter of the view shows.
  auto corner = MakeOperation(kOpSetPosition, {0, 0, 0});
  view.ApplyOperation(corner);
  const std::vector<uint8_t> cornered = DrawView(&view);
  EXPECT_EQ(Pixel(cornered, 0, 0)[2], 255);  // the right (blue) half of the view
  // The quad reaches only 2 pixels past the corner, so pixels 0 and 1 are covered and pixel 2
  // stays clear.
  EXPECT_EQ(Pixel(cornered, 2, 2)[2], 0);
}

TEST_F(ViewDrawTest, HiddenViewIsLaidOutButNotDrawn) {
  CountingView view;
  view.SetShaderLibrary(library_.get());
  view.SetTexture(static_cast<int32_t>(texture_));
  view.SetAnimationShown(false);
  EXPECT_EQ(view.visibility(), View::kVisibleShown);
  const std::vector<uint8_t> picture = DrawView(&view);
  // Draw lays the view out before it checks visibility, so the hook has run although no pixel was
  // written.
  EXPECT_EQ(view.size_changes, 1);
  EXPECT_EQ(view.pixel_width(), kSize);
  EXPECT_EQ(Pixel(picture, 0, 0)[0], 0);
  view.SetAnimationShown(true);
  EXPECT_EQ(Pixel(DrawView(&view), 0, 0)[0], 255);
}

TEST_F(ViewDrawTest, GroupDrawModes) {
  ViewGroup group(20, 1);
  group.SetShaderLibrary(library_.get());
  group.SetTexture(static_cast<int32_t>(texture_));
  group.SetDrawMode(ViewGroup::kDrawBackgroundThenChildren);
  EXPECT_EQ(Pixel(DrawView(&group), 0, 0)[0], 255);  // background with the group's texture

  auto child = std::make_shared<BasicView>(21, 1, 1);
  child->SetShaderLibrary(library_.get());
  auto size = MakeOperation(kOpSetSize, {0.5f, 0.5f, 1});
  child->ApplyOperation(size);
  group.AddChild(child);
  // This mode is tested before the default one, which would leave the group's texture in the child
  // and spoil the check.
  group.SetDrawMode(ViewGroup::kDrawChildrenOwnTexture);
  // The child has no texture of its own: nothing drawn.
  EXPECT_EQ(Pixel(DrawView(&group), 7, 7)[0], 0);
  group.SetDrawMode(ViewGroup::kDrawDefault);
  const std::vector<uint8_t> picture = DrawView(&group);
  // The half-size child covers pixels 4 to 11, so 7 falls in its left, red half and 0 lies outside
  // it.
  EXPECT_EQ(Pixel(picture, 7, 7)[0], 255);
  EXPECT_EQ(Pixel(picture, 0, 0)[0], 0);
  // 4 is none of the draw modes, so Render takes its default branch and draws nothing.
  group.SetDrawMode(4);
  EXPECT_EQ(group.Draw(kSize, kSize, 0), kOpResultUnknown);
  group.RemoveChild(99);
  EXPECT_EQ(group.child_count(), 1u);
  group.RemoveChild(21);
  EXPECT_EQ(group.child_count(), 0u);

  // Operations on a group go to its background.
  LogRecorder log;
  auto unknown = MakeOperation(0x10099);
  EXPECT_EQ(group.ApplyOperation(unknown), kOpResultUnknown);
  EXPECT_EQ(log.Count("on config failure, ret=3"), 1);
}

TEST_F(ViewDrawTest, DrawToTargetRendersIntoTheViewsOwnTarget) {
  BasicView view(11, 1, 1);
  view.SetShaderLibrary(library_.get());
  view.SetTexture(static_cast<int32_t>(texture_));
  GLuint out = 0;
  EXPECT_EQ(view.DrawToTarget(8, 4, &out, 0), kOpResultHandled);
  ASSERT_NE(out, 0u);
  GLuint again = 0;
  view.DrawToTarget(8, 4, &again, 0);
  EXPECT_EQ(again, out);  // same size: same target
  // A second view shows the returned texture, which proves that the picture landed in it: the
  // right side is blue, as in the source.
  BasicView reader(12, 1, 1);
  reader.SetShaderLibrary(library_.get());
  reader.SetTexture(static_cast<int32_t>(out));
  EXPECT_EQ(Pixel(DrawView(&reader), kSize - 1, 0)[2], 255);
}

}  // namespace
}  // namespace avcore
