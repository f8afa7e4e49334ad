/*
 * Draws views into small pictures and checks single pixels, along with who owns an operation or
 * bitmap afterwards. Operations go in through ApplyOperation, which leaves the pointer null when
 * the view has consumed them, and DrawView then returns the picture and, if asked, the draw
 * result. Picture rows count from the top. The last test uses the same fixture for ParticleView.
 */
#include "render/image_view.h"

#include <gtest/gtest.h>

#include "logging/scoped_temp_dir.h"
#include "render/particle_view.h"
#include "render/png_test_util.h"
#include "render/view_test_util.h"

namespace avcore {
namespace {

// Placement covering the whole parent, no rotation.
const std::vector<float> kWholeParent = {0.5f, 0.5f, 0, 1, 1, 1, 0, 0, 0, 1};

class ImageViewTest : public ViewGlTest {
 protected:
  std::unique_ptr<ImageView> MakeView() {
    auto view = std::make_unique<ImageView>(11, 2);
    view->SetShaderLibrary(library_.get());
    return view;
  }
  logtest::ScopedTempDir dir_;
};

// The picture's aspect is 2 and the view's is 1, so u is scaled by 0.5 and anchor 0 starts at the
// left edge: columns 0 to 99 fill the view. Blue in a right-hand corner would mean a wrong crop,
// red at the top a missing flip.
TEST_F(ImageViewTest, WideImageWithAnchorZeroShowsItsLeftHalfUpright) {
  // 200 x 100: left half yellow above red, right half blue.
  std::vector<uint8_t> pixels;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      if (x >= 100) {
        pixels.insert(pixels.end(), {0, 0, 255, 255});
      } else {
        pixels.insert(pixels.end(), {255, static_cast<uint8_t>(y < 50 ? 255 : 0), 0, 255});
      }
    }
  }
  const std::string path = dir_.path() + "/wide.png";
  ASSERT_TRUE(WritePng(path, 200, 100, PNG_FORMAT_RGBA, pixels));
  auto view = MakeView();
  auto file = MakeOperation(kOpSetImageFile, kWholeParent, {0, 0, 0});
  file->strings = {path};
  EXPECT_EQ(view->ApplyOperation(file), kOpResultHandled);
  EXPECT_FALSE(file);
  EXPECT_EQ(view->image_path(), path);
  const Picture picture = DrawView(view.get(), 100, 100);
  EXPECT_TRUE(ColourNear(picture.At(2, 2), 255, 255, 0, 0));
  EXPECT_TRUE(ColourNear(picture.At(97, 2), 255, 255, 0, 0));
  EXPECT_TRUE(ColourNear(picture.At(2, 97), 255, 0, 0, 0));
  EXPECT_TRUE(ColourNear(picture.At(97, 97), 255, 0, 0, 0));
}

TEST_F(ImageViewTest, BitmapBlockIsHandedToTheViewAndFreedAfterUpload) {
  auto view = MakeView();
  // Half-transparent premultiplied orange: blended over black it stays as it is.
  uint8_t* block = static_cast<uint8_t*>(malloc(16));
  for (int i = 0; i < 4; ++i) {
    block[4 * i] = 100, block[4 * i + 1] = 50, block[4 * i + 2] = 25, block[4 * i + 3] = 128;
  }
  auto op = MakeOperation(kOpSetImageBitmap, kWholeParent, {2, 2, 0, 0, 0});
  op->pixels.data.reset(block);
  op->pixels.size = 16;
  EXPECT_EQ(view->ApplyOperation(op), kOpResultHandled);
  EXPECT_FALSE(op);
  ASSERT_TRUE(view->pending_bitmap());
  EXPECT_EQ(view->pending_bitmap()->pixels.get(), block);
  // Held weakly so that the test itself does not keep the bitmap alive.
  const std::weak_ptr<DrawBitmap> handed = view->pending_bitmap();
  const Picture picture = DrawView(view.get(), 8, 8);
  EXPECT_TRUE(handed.expired());  // dropped after the upload, and the block freed with it
  // Red stays 100 only if the source is not multiplied by its alpha again; with GL_SRC_ALPHA it
  // would be about 100 x 128 / 255 = 50.
  EXPECT_TRUE(ColourNear(picture.At(4, 4), 100, 50, 25, 1));

  // A block smaller than the picture it claims is refused and stays with the caller.
  auto short_block = MakeOperation(kOpSetImageBitmap, kWholeParent, {4, 4, 0, 0, 0});
  short_block->pixels.data.reset(static_cast<uint8_t*>(malloc(16)));
  // The operation claims 4 x 4 x 4 = 64 bytes but brings 16.
  short_block->pixels.size = 16;
  EXPECT_EQ(view->ApplyOperation(short_block), kOpResultUnknown);
  EXPECT_TRUE(short_block);
  EXPECT_FALSE(view->pending_bitmap());
}

TEST_F(ImageViewTest, UnreadableFileIsTriedAgainAtEveryDraw) {
  auto view = MakeView();
  auto path = MakeOperation(kOpSetImagePath);
  path->strings = {dir_.path() + "/missing.png"};
  EXPECT_EQ(view->ApplyOperation(path), kOpResultHandled);
  // Must exist before the draws, whose log lines it counts.
  LogRecorder log;
  int32_t result = -1;
  DrawView(view.get(), 8, 8, &result);
  EXPECT_EQ(result, kOpResultNothingToDraw);
  DrawView(view.get(), 8, 8, &result);
  EXPECT_EQ(result, kOpResultNothingToDraw);
  // One line for each draw shows that the failed read was repeated.
  EXPECT_EQ(log.Count("read png head failed!!"), 2);

  // Once it is there, it shows.
  ASSERT_TRUE(WriteSolidPng(dir_.path() + "/missing.png", 4, 4, 0, 255, 0));
  // No new operation is sent: the stored path is enough for the next draw to pick up the file.
  EXPECT_TRUE(ColourNear(DrawView(view.get(), 8, 8, &result).At(4, 4), 0, 255, 0, 0));
  EXPECT_EQ(result, kOpResultHandled);
}

TEST_F(ImageViewTest, OperationsOfTheImageView) {
  auto view = MakeView();
  struct Case {
    std::unique_ptr<RenderOperation> op;
    int32_t result;
    bool taken;
  } cases[] = {
      {MakeOperation(kOpSetAlpha, {0.5f}), kOpResultHandled, true},
      {MakeOperation(kOpSetBlendSource, {}, {GL_SRC_ALPHA}), kOpResultHandled, true},
      {MakeOperation(kOpSetAspect, {2.0f, 0.25f}), kOpResultHandled, true},
      {MakeOperation(kOpSetShown, {}, {0}), kOpResultHandled, true},
      {MakeOperation(kOpSetImageFile, kWholeParent, {1, 1, 1}), kOpResultUnknown, false},
      {MakeOperation(kOpSetAlpha), kOpResultUnknown, false},
      {MakeOperation(kOpToggleMirrorX), kOpResultHandled, false},  // a base code
  };
  // The cases run in order on one view, so the checks after the loop see their combined effect.
  for (Case& c : cases) {
    const int32_t code = c.op->code;
    EXPECT_EQ(view->ApplyOperation(c.op), c.result) << std::hex << code;
    EXPECT_EQ(c.op == nullptr, c.taken) << std::hex << code;
  }
  EXPECT_FLOAT_EQ(view->alpha(), 0.5f);
  EXPECT_EQ(view->visibility(), View::kVisibleAnimation);
  // This mirror comes from kOpToggleMirrorX alone. The image file case also carried mirror flags,
  // but it had no path and was refused before they were applied.
  EXPECT_FLOAT_EQ(view->scale().x, -1);
  int32_t result = -1;
  DrawView(view.get(), 8, 8, &result);
  EXPECT_EQ(result, kOpResultHandled);  // hidden: nothing drawn, nothing missing

  // Placement with both mirrors.
  auto file = MakeOperation(kOpSetImageFile, {0, 1, 0, 0.5f, 0.25f, 1, 0, 0, 0, 1}, {1, 1, 1});
  file->strings = {"a.png"};
  // Placement 0..1 becomes -1..1 with y turned over: x = 0 gives -1, and y = 1 gives -1. The
  // mirror flags toggle, so x goes from the -1 left by the loop back to 1, while y goes from 1 to
  // -1.
  view->ApplyOperation(file);
  EXPECT_FLOAT_EQ(view->position().x, -1);
  EXPECT_FLOAT_EQ(view->position().y, -1);
  EXPECT_FLOAT_EQ(view->size().y, 0.25f);
  EXPECT_FLOAT_EQ(view->scale().x, 1);
  EXPECT_FLOAT_EQ(view->scale().y, -1);
}

TEST_F(ImageViewTest, ParticleViewDrawsInPixelCoordinates) {
  ParticleView view(11, 0);
  view.SetShaderLibrary(library_.get());
  int32_t result = -1;
  DrawView(&view, 8, 8, &result);
  // No bitmap has been set yet.
  EXPECT_EQ(result, kOpResultNothingToDraw);

  uint8_t* green = static_cast<uint8_t*>(malloc(4));
  green[0] = 0, green[1] = 255, green[2] = 0, green[3] = 255;
  view.SetBitmap(std::make_shared<DrawBitmap>(green, 1, 1, 1));
  // The unit quad from -1 to 1 covers the bottom-left pixel only.
  const Picture picture = DrawView(&view, 8, 8, &result);
  EXPECT_EQ(result, kOpResultHandled);
  // Only the quad's part from 0 to 1 lies inside the target, and the bottom row is row 7. The two
  // neighbours checked next must stay black.
  EXPECT_TRUE(ColourNear(picture.At(0, 7), 0, 255, 0, 0));
  EXPECT_TRUE(ColourNear(picture.At(1, 7), 0, 0, 0, 0));
  EXPECT_TRUE(ColourNear(picture.At(0, 6), 0, 0, 0, 0));
  EXPECT_FALSE(view.pending_bitmap());
}

}  // namespace
}  // namespace avcore
