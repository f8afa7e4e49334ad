/*
 * Applies operations to effect, camera and player views, draws each view and compares pixels of
 * the resulting picture with known colours. The textures come from the fixture: a four-colour
 * quad, which tells mirrored from unmirrored drawing, and a plain blue one. An operation that a
 * view takes over is left empty, so the tests check the pointer after ApplyOperation as well as
 * the result code. Filter callbacks record their arguments in locals of the test, which are
 * compared after the draw.
 */
#include "render/effect_view.h"

#include <gtest/gtest.h>

#include "logging/scoped_temp_dir.h"
#include "render/camera_view.h"
#include "render/gl_util.h"
#include "render/player_view2.h"
#include "render/png_test_util.h"
#include "render/view_test_util.h"

namespace avcore {
namespace {

// Mirrored default programs, as later view kinds choose them.
class MirroredEffectView : public EffectView {
 public:
  // The three overrides exclude one another, so a pair (x, y) selects one program: with both set
  // only flipXYVariant answers true, and with neither set all three answer false.
  MirroredEffectView(bool x, bool y) : EffectView(11, 0), x_(x), y_(y) {}
  bool flipYVariant() const override { return y_ && !x_; }
  bool flipXVariant() const override { return x_ && !y_; }
  bool flipXYVariant() const override { return x_ && y_; }

 private:
  bool x_, y_;
};

class EffectViewTest : public ViewGlTest {
 protected:
  void SetUp() override {
    ViewGlTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be looked
    // for here before GL is called.
    if (IsSkipped() || HasFatalFailure()) return;
    // Uploaded rows are GL's bottom first: red, green at the bottom; blue, white above.
    const uint8_t quad[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    // Nearest sampling keeps the four texels unblended, which lets the tests compare corners with
    // a tolerance of 0.
    GlUtil::CreateTexture(&quad_, quad, GL_RGBA, 2, 2, GlUtil::kTextureNearest);
    const uint8_t blue[4] = {0, 0, 255, 255};
    GlUtil::CreateTexture(&blue_, blue, GL_RGBA, 1, 1, 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp returned early. The names are then still 0 and no GL call is
    // made. The textures go before the base class tears down its part.
    if (quad_) GlUtil::DeleteTextures(&quad_, 1);
    if (blue_) GlUtil::DeleteTextures(&blue_, 1);
    ViewGlTest::TearDown();
  }
  // The parameters move into the operation, so the caller's pointer is empty afterwards and each
  // new effect needs its own EffectParams.
  static std::unique_ptr<RenderOperation> EffectOperation(std::unique_ptr<EffectParams> params) {
    auto op = MakeOperation(kOpSetEffect);
    op->effect = std::move(params);
    return op;
  }

  GLuint quad_ = 0;
  GLuint blue_ = 0;
  logtest::ScopedTempDir dir_;
};

TEST_F(EffectViewTest, DefaultProgramCopiesTheTextureOverTheWholeViewport) {
  const struct {
    bool x, y;
    int bottom_left_r, bottom_left_g, bottom_left_b;
  } kCases[] = {
      {false, false, 255, 0, 0},
      {false, true, 0, 0, 255},
      {true, false, 0, 255, 0},
      {true, true, 255, 255, 255},
  };
  for (const auto& c : kCases) {
    MirroredEffectView view(c.x, c.y);
    view.SetTexture(static_cast<int32_t>(quad_));
    // Placement has no effect on an effect view.
    auto size = MakeOperation(kOpSetSize, {0.25f, 0.25f, 1});
    view.ApplyOperation(size);
    const Picture picture = DrawView(&view, 16, 16);
    // Picture rows count from the top, so (0, 15) is the bottom left of 16 rows. Unmirrored it
    // shows red, the first uploaded texel. Mirroring y brings down the blue above it, x brings
    // over the green beside it, and both together bring the opposite corner, white.
    EXPECT_TRUE(ColourNear(picture.At(0, 15), c.bottom_left_r, c.bottom_left_g, c.bottom_left_b, 0))
        << c.x << c.y;
  }
  // No texture was set on this view, so drawing it reports that there is nothing to draw.
  EffectView empty(12, 0);
  int32_t result = -1;
  DrawView(&empty, 4, 4, &result);
  EXPECT_EQ(result, kOpResultNothingToDraw);
}

TEST_F(EffectViewTest, ExtraTexturesComeFromPngFilesOnUnitsOneToFour) {
  ASSERT_TRUE(WriteSolidPng(dir_.path() + "/red.png", 2, 2, 255, 0, 0));
  ASSERT_TRUE(WriteSolidPng(dir_.path() + "/green.png", 2, 2, 0, 255, 0));
  EffectView view(11, 0);
  view.SetTexture(static_cast<int32_t>(quad_));
  // The two files differ in colour, so the pixel tells which file a sampler reads:
  // inputImageTexture2 gets png_paths[0], red, and inputImageTexture3 gets png_paths[1], green.
  for (const char* sampler : {"inputImageTexture2", "inputImageTexture3"}) {
    auto params = std::make_unique<EffectParams>();
    params->extra_texture_count = 2;
    params->png_paths[0] = dir_.path() + "/red.png";
    params->png_paths[1] = dir_.path() + "/green.png";
    // The main texture is declared but not sampled, so the colour can come only from the extra
    // texture under test.
    params->fragment_source = std::string(
                                  "precision highp float;\n"
                                  "varying vec2 textureCoordinate;\n"
                                  "uniform sampler2D inputImageTexture;\n"
                                  "uniform sampler2D ") +
                              sampler +
                              ";\n"
                              "void main() { gl_FragColor = texture2D(" +
                              sampler + ", textureCoordinate); }\n";
    auto op = EffectOperation(std::move(params));
    EXPECT_EQ(view.ApplyOperation(op), kOpResultHandled);
    EXPECT_FALSE(op);
    const Picture picture = DrawView(&view, 8, 8);
    EXPECT_EQ(view.extra_texture_count(), 2);
    const bool second = std::string(sampler) == "inputImageTexture3";
    EXPECT_TRUE(ColourNear(picture.At(4, 4), second ? 0 : 255, second ? 255 : 0, 0, 0)) << sampler;
  }

  // More slots than the view has, and files that are not there: four slots, none loaded.
  auto params = std::make_unique<EffectParams>();
  params->extra_texture_count = 9;
  auto op = EffectOperation(std::move(params));
  view.ApplyOperation(op);
  const Picture picture = DrawView(&view, 8, 8);
  EXPECT_EQ(view.extra_texture_count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(view.extra_texture(i), 0u);
  // Row 7 is the bottom of 8 rows, where the unmirrored quad is red. The program of the last pass
  // would have left green here.
  EXPECT_TRUE(ColourNear(picture.At(0, 7), 255, 0, 0, 0));  // the default program again
}

TEST_F(EffectViewTest, CameraViewShowsItsInnerViewOrWhatTheCallbackReturns) {
  // Without a callback the inner view's blue texture is what shows; once a callback is set, the
  // texture it returns replaces it.
  CameraView view(11, 0);
  view.SetShaderLibrary(library_.get());
  auto texture = MakeOperation(kOpSetTexture, {}, {static_cast<int32_t>(blue_)});
  EXPECT_EQ(view.ApplyOperation(texture), kOpResultHandled);
  EXPECT_FALSE(texture);
  EXPECT_EQ(view.inner_view().texture_count(), 1);
  EXPECT_TRUE(ColourNear(DrawView(&view, 8, 8).At(4, 4), 0, 0, 255, 0));

  std::vector<std::vector<int64_t>> calls;
  auto callback = MakeOperation(kOpSetFilterCallback);
  // A local copy lets the lambda hold the texture name itself instead of a pointer to the fixture.
  const GLuint quad = quad_;
  callback->callback = [&calls, quad](uint32_t name, int32_t w, int32_t h, int64_t value) {
    calls.push_back({name, w, h, value});
    return quad;
  };
  EXPECT_EQ(view.ApplyOperation(callback), kOpResultHandled);
  EXPECT_FALSE(callback);
  const Picture picture = DrawView(&view, 8, 6);
  EXPECT_TRUE(ColourNear(picture.At(0, 5), 255, 0, 0, 0));
  // One draw makes one call; the draw before the callback was set left no entry. The assertion is
  // fatal because the lines below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0][0], 0);
  // Width and height are those of the 8 x 6 picture, and the last argument is 0 here, whereas the
  // player view passes the address of its side data in it.
  EXPECT_EQ(calls[0][1], 8);
  EXPECT_EQ(calls[0][2], 6);
  EXPECT_EQ(calls[0][3], 0);

  auto mirror = MakeOperation(kOpToggleMirrorX);
  EXPECT_EQ(view.ApplyOperation(mirror), kOpResultHandled);
  // Only the outer view's scale changes; the inner view stays unmirrored.
  EXPECT_FLOAT_EQ(view.scale().x, -1);
  EXPECT_FLOAT_EQ(view.inner_view().scale().x, 1);
}

TEST_F(EffectViewTest, PlayerViewHandsTheFramesSideDataToTheCallback) {
  PlayerView2 view(11, 0);
  view.SetShaderLibrary(library_.get());
  const int32_t strides[4] = {8, 4, 4, 0};
  auto frame = std::make_shared<vyx::VideoFrame>(8, 8, strides, kImageFormatI420, 0, 0);
  // I420 planes lie one after another: 8 x 8 = 64 bytes of Y, then 4 x 4 = 16 bytes each of U and
  // V, starting at 64 and 80. The values 76, 85 and 255 make a nearly pure red.
  memset(frame->data, 76, 64);
  memset(frame->data + 64, 85, 16);
  memset(frame->data + 80, 255, 16);
  frame->hasSideData = true;
  // The first and last bytes are marked so that a copy cut short at either end would be noticed.
  frame->sideData[0] = 7;
  frame->sideData[vyx::VideoFrame::kSideDataSize - 1] = 9;
  auto set = MakeOperation(kOpSetFrame);
  set->frame = frame;
  EXPECT_EQ(view.ApplyOperation(set), kOpResultHandled);
  EXPECT_FALSE(set);  // taken by the inner video view

  std::vector<int32_t> flags;
  auto callback = MakeOperation(kOpSetFilterCallback);
  callback->callback = [&flags](uint32_t name, int32_t, int32_t, int64_t value) {
    // The 64-bit argument carries an address; going through intptr_t brings it to pointer width
    // first. Only the flag is kept after the callback, not the pointer.
    const auto* side = reinterpret_cast<const PlayerView2::SideData*>(static_cast<intptr_t>(value));
    flags.push_back(side->present);
    if (side->present) {
      EXPECT_EQ(side->data[0], 7);
      EXPECT_EQ(side->data[vyx::VideoFrame::kSideDataSize - 1], 9);
    }
    // Returning the texture it was given leaves the picture as the inner view drew it.
    return name;
  };
  view.ApplyOperation(callback);
  EXPECT_TRUE(ColourNear(DrawView(&view, 8, 8).At(4, 4), 254, 0, 1));

  // The same frame is sent again without side data. The flags 1 and then 0 show that the earlier
  // data is not reported again and that each draw called the callback once.
  frame->hasSideData = false;
  auto again = MakeOperation(kOpSetFrame);
  again->frame = frame;
  view.ApplyOperation(again);
  DrawView(&view, 8, 8);
  EXPECT_EQ(flags, (std::vector<int32_t>{1, 0}));

  // Every other code is answered 0 and left with the caller.
  auto position = MakeOperation(kOpSetPosition, {0, 0, 0});
  EXPECT_EQ(view.ApplyOperation(position), kOpResultHandled);
  EXPECT_TRUE(position);
  EXPECT_FLOAT_EQ(view.position().x, 0);
}

}  // namespace
}  // namespace avcore
