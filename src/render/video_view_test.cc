/*
 * Draws small synthetic frames into an offscreen picture and checks the pixels, the texture state
 * and the operation results of the video view, then of the adapt view. A typical test builds a
 * frame, hands it over with SetFrame, calls DrawView and reads the colours back; cropping and
 * filters are inspected after the draw, because they depend on the size drawn at. Views need the
 * fixture's shader library before they draw. Expected colours are compared with a tolerance where
 * a YUV conversion rounds, and byte for byte where two ways of drawing must agree.
 */
#include "render/video_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/video/pixel_buffer.h"
#include "render/adapt_view.h"
#include "render/gl_util.h"
#include "render/view_test_util.h"

namespace avcore {
namespace {

using Patterns = std::vector<std::vector<uint8_t>>;

// A frame over a block of its planes; plane i repeats patterns[i] over its bytes. Packed
// formats (one pattern) have strides in pixels and a block of stride x height pixels.
std::shared_ptr<vyx::VideoFrame> MakeFrame(int32_t format, int width, int height,
                                           std::vector<int32_t> strides, const Patterns& patterns,
                                           int32_t rotation = 0) {
  // Tests list just the strides their format uses; zeros fill up the four entries that the
  // hand-made stride arrays further down also have.
  strides.resize(4, 0);
  int32_t plane_sizes[4];
  ComputePlaneSizes(format, strides.data(), height, plane_sizes);
  const bool packed = patterns.size() == 1;
  // With strides in pixels, the bytes per pixel come from the pattern's length: stride 8, height 8
  // and a three-byte pattern give 192 bytes.
  if (packed) plane_sizes[0] = strides[0] * height * static_cast<int32_t>(patterns[0].size());
  const int32_t size = packed ? plane_sizes[0] : plane_sizes[0] + plane_sizes[1] + plane_sizes[2];
  uint8_t* block = static_cast<uint8_t*>(malloc(size));
  uint8_t* plane = block;
  for (size_t i = 0; i < patterns.size(); ++i) {
    // The pattern index runs on across row ends. A period that does not divide the stride
    // therefore shifts from row to row: 64 mod 7 is 1, so a seven-byte pattern moves by one byte
    // per 64-byte row.
    for (int32_t b = 0; b < plane_sizes[i]; ++b) plane[b] = patterns[i][b % patterns[i].size()];
    plane += plane_sizes[i];
  }
  return std::make_shared<vyx::VideoFrame>(block, size, width, height, strides.data(), format, 0,
                                           rotation);
}

// A frame built in the argument list has no other owner in the test once this returns, yet draws
// follow. The view must have uploaded or kept what it needs by then.
int32_t SetFrame(View* view, std::shared_ptr<vyx::VideoFrame> frame) {
  auto op = MakeOperation(kOpSetFrame);
  op->frame = std::move(frame);
  return view->ApplyOperation(op);
}

// Where the texture matrix sends a mesh coordinate.
std::pair<float, float> MapCoordinate(const Matrix4& m, float u, float v) {
  // The matrix is stored by columns, so the translation sits in m[12] and m[13]. The mesh
  // coordinate is taken as (u, v, 0, 1).
  return {m[0] * u + m[4] * v + m[12], m[1] * u + m[5] * v + m[13]};
}

class VideoViewTest : public ViewGlTest {};

TEST_F(VideoViewTest, PlanesAreAsWideAsTheirStridesAndThePaddingNeverShows) {
  for (int32_t rotation : {0, 90}) {
    VideoView view(11, 0);
    view.SetShaderLibrary(library_.get());
    // Black picture; the 64 padding columns of each row are white.
    auto frame =
        MakeFrame(kImageFormatI420, 640, 480, {704, 352, 352}, {{0}, {128}, {128}}, rotation);
    // Only luma is overwritten; chroma stays at the neutral 128, so padding that leaked in would
    // be white and push red past the threshold below.
    for (int y = 0; y < 480; ++y) memset(frame->data + y * 704 + 640, 255, 64);
    EXPECT_EQ(SetFrame(&view, frame), kOpResultHandled);
    const YuvPlaneSet& planes = view.planes();
    ASSERT_EQ(planes.plane_count(), 3);
    EXPECT_EQ(planes.plane_width(0), 704);
    EXPECT_EQ(planes.plane_height(0), 480);
    EXPECT_EQ(planes.plane_width(1), 352);
    EXPECT_EQ(planes.plane_height(2), 240);
    // Coordinates are stored as u, v pairs, hence the step of two. The plane is uploaded 704
    // texels wide, so the mesh has to stop at u = 640 / 704, about 0.909, to leave the padding
    // out.
    const std::vector<float>& coords = view.mesh().tex_coords;
    float right = 0;
    for (size_t i = 0; i < coords.size(); i += 2) right = std::max(right, coords[i]);
    EXPECT_FLOAT_EQ(right, 640.0f / 704.0f);

    // At the picture's own aspect nothing is cut, so every edge column is picture.
    const bool turned = rotation == 90;
    // A quarter turn makes the 4:3 picture 3:4, so the view's sides swap too. If u ran to 1 in the
    // unturned case, a pixel would span 11 texels and column 58 would sample near texel 643,
    // inside the white padding.
    const Picture picture = DrawView(&view, turned ? 48 : 64, turned ? 64 : 48);
    int bright = 0;
    for (size_t i = 0; i < picture.rgba.size(); i += 4) bright += picture.rgba[i] > 40;
    EXPECT_EQ(bright, 0) << "rotation " << rotation;
  }
}

TEST_F(VideoViewTest, FitsTheFrameIntoTheViewCutEquallyOnBothSides) {
  const struct {
    int32_t rotation;
    float sx, tx;
  } kCases[] = {{0, 0.421875f, 0.2890625f}, {90, 0.75f, 0.125f}};
  for (const auto& c : kCases) {
    VideoView view(11, 0);
    view.SetShaderLibrary(library_.get());
    SetFrame(&view, MakeFrame(kImageFormatI420, 640, 480, {640, 320, 320}, {{0}, {128}, {128}},
                              c.rotation));
    DrawView(&view, 72, 128);  // the 720 x 1280 aspect
    EXPECT_EQ(view.pixel_width(), 72);
    // Read after the draw, since the crop depends on the pixel size the view was drawn at. Strides
    // equal the width here, so mesh u covers 0 to 1 and the ends can be mapped directly.
    const Matrix4& m = view.texture_matrix();
    const auto left = MapCoordinate(m, 0, 0.5f);
    const auto right = MapCoordinate(m, 1, 0.5f);
    // Rotated by 90 the view's rows run along the texture's v.
    const float from = c.rotation ? std::min(left.second, right.second) : left.first;
    // A turned picture may run along v in either direction, so the length is taken without its
    // sign, and the smaller end serves as the start.
    const float span =
        c.rotation ? std::fabs(right.second - left.second) : right.first - left.first;
    EXPECT_NEAR(span, c.sx, 1e-5f) << c.rotation;
    EXPECT_NEAR(from, c.tx, 1e-5f) << c.rotation;
    // The crop lives in the texture matrix alone; the view's own size stays at full width.
    EXPECT_FLOAT_EQ(view.size().x, 1);
  }
}

TEST_F(VideoViewTest, ShowsThePictureUprightAndMirrorsOnRequest) {
  VideoView view(11, 0);
  view.SetShaderLibrary(library_.get());
  // 16 x 16 I420: only the top-left quadrant is white.
  auto frame = MakeFrame(kImageFormatI420, 16, 16, {16, 8, 8}, {{0}, {128}, {128}});
  // The frame is drawn at its own size, so the white block covers pixels 0 to 7 both ways. The
  // probes at 2 and 13 stay clear of its edge, where sampling could blend.
  for (int y = 0; y < 8; ++y) memset(frame->data + y * 16, 255, 8);
  SetFrame(&view, frame);
  Picture picture = DrawView(&view, 16, 16);
  EXPECT_GT(picture.At(2, 2)[0], 200);
  EXPECT_LT(picture.At(13, 2)[0], 40);
  EXPECT_LT(picture.At(2, 13)[0], 40);

  auto mirror = MakeOperation(kOpToggleMirrorX);
  EXPECT_EQ(view.ApplyOperation(mirror), kOpResultHandled);
  EXPECT_TRUE(mirror);  // never taken
  picture = DrawView(&view, 16, 16);
  EXPECT_GT(picture.At(13, 2)[0], 200);
  EXPECT_LT(picture.At(2, 2)[0], 40);
  // The flips add up: the X mirror is still on, so the white quadrant goes from top right to
  // bottom right.
  auto flip = MakeOperation(kOpToggleMirrorY);
  view.ApplyOperation(flip);
  EXPECT_GT(DrawView(&view, 16, 16).At(13, 13)[0], 200);
}

TEST_F(VideoViewTest, PlanesThatMeetThePixelsOneToOneTakeTheNearestTexelWithTheSamePicture) {
  // Patterns whose periods do not divide the rows, so neighbouring texels differ both ways.
  const Patterns kI420 = {{0, 200, 35, 90, 255, 17, 128}, {100, 160, 60, 200, 128}, {90, 30, 250}};
  // Interleaved chroma with an odd period: the same value lands on a first chroma byte in one
  // place and on a second one elsewhere, so both channels vary.
  const Patterns kNv12 = {kI420[0], {100, 160, 60, 200, 128, 10, 240}};
  // A plane is aligned when one pixel covers one texel without a fractional shift. Cutting 64
  // columns to 48 removes 8 per side and stays aligned; cutting 63 to 48 removes 7.5 and does not.
  // Chroma of the I420 and NV12 frames has half the luma's resolution, so it is aligned only when
  // the view is half the frame's size, where luma no longer is. J444 has full-size chroma, so all
  // its planes align together.
  const struct {
    const char* what;
    int32_t format;
    int width, height;
    std::vector<int32_t> strides;
    int32_t rotation;
    bool mirror;
    int view_width, view_height;
    bool luma_nearest, chroma_nearest;
  } kCases[] = {
      {"at its size", kImageFormatNV12, 64, 48, {64, 64}, 0, false, 64, 48, true, false},
      {"padded rows", kImageFormatI420, 40, 24, {48, 24, 24}, 0, false, 40, 24, true, false},
      {"turned", kImageFormatI420, 64, 48, {64, 32, 32}, 90, false, 48, 64, true, false},
      {"mirrored", kImageFormatNV12, 64, 48, {64, 64}, 0, true, 64, 48, true, false},
      {"cut by whole texels",
       kImageFormatI420,
       64,
       48,
       {64, 32, 32},
       0,
       false,
       48,
       48,
       true,
       false},
      {"cut by half a texel",
       kImageFormatI420,
       63,
       48,
       {64, 32, 32},
       0,
       false,
       48,
       48,
       false,
       false},
      {"scaled", kImageFormatNV12, 64, 48, {64, 64}, 0, false, 48, 36, false, false},
      // Halved, the chroma plane meets the pixels one to one.
      {"halved", kImageFormatNV12, 64, 48, {64, 64}, 0, false, 32, 24, false, true},
      {"full chroma", kImageFormatJ444, 32, 16, {32, 32, 32}, 0, false, 32, 16, true, true},
  };
  // The filter is state of the texture object, so it can still be read after the draw that set it.
  // This leaves the texture bound on the active unit; the next draw has to bind its own planes.
  const auto filter_of = [](GLuint texture) {
    glBindTexture(GL_TEXTURE_2D, texture);
    GLint filter = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
    return filter;
  };
  for (const auto& c : kCases) {
    VideoView view(11, 0);
    view.SetShaderLibrary(library_.get());
    const Patterns& patterns = c.format == kImageFormatNV12 ? kNv12 : kI420;
    SetFrame(&view, MakeFrame(c.format, c.width, c.height, c.strides, patterns, c.rotation));
    if (c.mirror) {
      auto mirror = MakeOperation(kOpToggleMirrorX);
      view.ApplyOperation(mirror);
    }
    const Picture chosen = DrawView(&view, c.view_width, c.view_height);
    // The reference stays good for the second draw as well, because no new frame is set in between
    // and the same textures are used.
    const YuvPlaneSet& planes = view.planes();
    EXPECT_EQ(filter_of(planes.plane_texture(0)), c.luma_nearest ? GL_NEAREST : GL_LINEAR)
        << c.what;
    for (int i = 1; i < planes.plane_count(); ++i) {
      EXPECT_EQ(filter_of(planes.plane_texture(i)), c.chroma_nearest ? GL_NEAREST : GL_LINEAR)
          << c.what << " plane " << i;
    }
    // The filter chosen by the first draw sticks to the texture, so turning the choice off only
    // shows if the next draw sets linear again.
    view.set_nearest_when_aligned(false);
    const Picture linear = DrawView(&view, c.view_width, c.view_height);
    EXPECT_EQ(filter_of(planes.plane_texture(0)), GL_LINEAR) << c.what;
    // Exact equality is meant: at a texel centre linear sampling gives that texel the full weight
    // and its neighbours none. A plane wrongly taken as aligned would change bytes here.
    EXPECT_TRUE(chosen.rgba == linear.rgba) << c.what;
  }
}

TEST_F(VideoViewTest, DrawsEveryMemoryFormatWithItsProgram) {
  // Red (and green) in each layout; the two-plane forms differ in their chroma order. Every
  // YUV layout a host or the camera hands in (I420, NV12, NV21) is BT.601 full range; only the
  // J420 forms are BT.709.
  const struct {
    int32_t format;
    std::vector<int32_t> strides;
    // Bytes in memory order, which the format names do not tell: ARGB has red in its third byte,
    // ABGR in its first, and both three-byte formats are given the same red-first bytes.
    Patterns patterns;
    // For Y 76, U 85, V 255, BT.601 gives red 76 + 1.402 * 127 = 254 and green and blue near 0.
    // BT.709 gives red 76 + 1.575 * 127 = 276, clamped to 255, and green 76 + 8 - 59, about 24.
    // The green of the J420 rows is thus what tells the two matrices apart.
    int r, g, b;
  } kCases[] = {
      {kImageFormatBGR3, {8}, {{255, 0, 0}}, 255, 0, 0},
      {kImageFormatRGB3, {8}, {{255, 0, 0}}, 255, 0, 0},
      {kImageFormatARGB, {8}, {{0, 0, 255, 255}}, 255, 0, 0},
      {kImageFormatABGR, {8}, {{255, 0, 0, 255}}, 255, 0, 0},
      {kImageFormatI420, {8, 4, 4}, {{76}, {85}, {255}}, 254, 0, 1},
      {kImageFormatNV12, {8, 8}, {{76}, {85, 255}}, 254, 0, 1},
      {kImageFormatNV12, {8, 8}, {{150}, {44, 21}}, 0, 255, 1},
      {kImageFormatNV21, {8, 8}, {{76}, {255, 85}}, 254, 0, 1},
      {kImageFormatNV21, {8, 8}, {{150}, {21, 44}}, 0, 255, 1},
      {kImageFormatJ420, {8, 4, 4}, {{76}, {85}, {255}}, 255, 24, 0},
      {kImageFormatJ420sp, {8, 8}, {{76}, {255, 85}}, 255, 24, 0},
      {kImageFormatJ444, {8, 8, 8}, {{76}, {85}, {255}}, 254, 0, 1},
  };
  for (const auto& c : kCases) {
    VideoView view(11, 0);
    view.SetShaderLibrary(library_.get());
    SetFrame(&view, MakeFrame(c.format, 8, 8, c.strides, c.patterns));
    // Starts at a value no expectation here accepts, so a draw that reported nothing would fail
    // the check.
    int32_t result = -1;
    const Picture picture = DrawView(&view, 8, 8, &result);
    EXPECT_EQ(result, kOpResultHandled) << "format " << c.format;
    EXPECT_TRUE(ColourNear(picture.At(4, 4), c.r, c.g, c.b)) << "format " << c.format;
  }
}

TEST_F(VideoViewTest, FormatsWithoutAProgramDrawNothing) {
  for (int32_t format : {kImageFormatBGRA, kImageFormatYV12}) {
    VideoView view(11, 0);
    view.SetShaderLibrary(library_.get());
    int32_t result = -1;
    // Three patterns, even for the BGRA frame, make MakeFrame take the block size from
    // ComputePlaneSizes rather than from the pattern length.
    SetFrame(&view, MakeFrame(format, 8, 8, {32, 4, 4}, {{200}, {200}, {200}}));
    const Picture picture = DrawView(&view, 8, 8, &result);
    EXPECT_EQ(result, kOpResultNothingToDraw) << format;
    EXPECT_LT(picture.At(4, 4)[0], 10);
    // The view remembers the format its program was chosen for. Repeating the format checks that a
    // choice that found no program is not taken for a usable one the second time.
    SetFrame(&view, MakeFrame(format, 8, 8, {32, 4, 4}, {{200}, {200}, {200}}));
    DrawView(&view, 8, 8, &result);
    EXPECT_EQ(result, kOpResultNothingToDraw) << format;
  }
  VideoView fresh(12, 0);
  fresh.SetShaderLibrary(library_.get());
  // Created just before the draw, so the count covers this one draw of a view that never had a
  // frame.
  LogRecorder log;
  int32_t result = -1;
  DrawView(&fresh, 8, 8, &result);
  EXPECT_EQ(result, kOpResultNothingToDraw);
  EXPECT_EQ(log.Count("video view MORVO_RENDER_DATA_MISSED !"), 1);
}

TEST_F(VideoViewTest, MemoryRgbFramesAreFlippedOnce) {
  VideoView view(11, 0);
  view.SetShaderLibrary(library_.get());
  SetFrame(&view, MakeFrame(kImageFormatABGR, 8, 8, {8}, {{255, 0, 0, 255}}));
  EXPECT_FLOAT_EQ(view.scale().y, -1);
  // The flip must happen once per view, not once per frame: a sign toggled by this second frame
  // would bring the scale back to 1.
  SetFrame(&view, MakeFrame(kImageFormatABGR, 8, 8, {8}, {{255, 0, 0, 255}}));
  EXPECT_FLOAT_EQ(view.scale().y, -1);
}

TEST_F(VideoViewTest, TexturesAreMadeAgainOnlyForANewLayout) {
  VideoView view(11, 0);
  view.SetShaderLibrary(library_.get());
  LogRecorder log;
  // The log count adds up over the whole test, so an unchanged number means the textures were
  // reused and a step of one means they were made again once.
  const Patterns grey = {{128}, {128}, {128}};
  SetFrame(&view, MakeFrame(kImageFormatI420, 32, 32, {32, 16, 16}, grey));
  SetFrame(&view, MakeFrame(kImageFormatI420, 32, 32, {32, 16, 16}, grey));
  EXPECT_EQ(log.Count("reallocYUV texture"), 1);
  SetFrame(&view, MakeFrame(kImageFormatI420, 64, 32, {64, 32, 32}, grey));
  EXPECT_EQ(log.Count("reallocYUV texture"), 2);
  // Same size, other format or stride: the old layout would read past the new frame.
  SetFrame(&view, MakeFrame(kImageFormatNV12, 64, 32, {64, 64}, {{76}, {85, 255}}));
  EXPECT_EQ(log.Count("reallocYUV texture"), 3);
  // Going from I420 to NV12 drops a plane. The red drawn next shows that the program changed along
  // with the textures; the old three-plane reading would give another colour.
  EXPECT_EQ(view.planes().plane_count(), 2);
  EXPECT_TRUE(ColourNear(DrawView(&view, 8, 8).At(4, 4), 254, 0, 1));
  SetFrame(&view, MakeFrame(kImageFormatNV12, 64, 32, {96, 96}, {{76}, {85, 255}}));
  EXPECT_EQ(log.Count("reallocYUV texture"), 4);
  EXPECT_TRUE(ColourNear(DrawView(&view, 8, 8).At(4, 4), 254, 0, 1));
}

TEST_F(VideoViewTest, RefusesAFrameWhoseBlockIsTooSmall) {
  VideoView view(11, 0);
  view.SetShaderLibrary(library_.get());
  const int32_t strides[4] = {640, 320, 320, 0};
  // A 640 x 480 I420 frame needs 640 * 480 + 2 * 320 * 240 = 460800 bytes, and this block has
  // 1000. The frame has to be turned down before any upload, which would read past the end; no
  // planes remain and the draw reports nothing to draw.
  auto frame = std::make_shared<vyx::VideoFrame>(static_cast<uint8_t*>(malloc(1000)), 1000, 640,
                                                 480, strides, kImageFormatI420, 0, 0);
  SetFrame(&view, frame);
  EXPECT_EQ(view.planes().plane_count(), 0);
  int32_t result = -1;
  DrawView(&view, 8, 8, &result);
  EXPECT_EQ(result, kOpResultNothingToDraw);
}

TEST_F(VideoViewTest, MapsPixelBufferFrames) {
  platform::PixelBuffer* nv12 =
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, 8, 8);
  platform::PixelBuffer* bgra = platform::PixelBuffer::Create(platform::PixelFormat::kBGRA, 6, 8);
  ASSERT_EQ(nv12->Lock(platform::kPixelBufferLockReadWrite), platform::kPixelBufferOk);
  // Rows are addressed through BytesPerRow, because a pixel buffer may pad them; the base address
  // is used only between Lock and Unlock.
  for (int y = 0; y < 8; ++y) memset(nv12->BaseAddress(0) + y * nv12->BytesPerRow(0), 76, 8);
  for (int y = 0; y < 4; ++y) {
    uint8_t* row = nv12->BaseAddress(1) + y * nv12->BytesPerRow(1);
    // An 8 x 8 picture has 4 x 4 chroma pairs, U first, then V.
    for (int x = 0; x < 4; ++x) row[2 * x] = 85, row[2 * x + 1] = 255;
  }
  nv12->Unlock(platform::kPixelBufferLockReadWrite);
  bgra->Lock(platform::kPixelBufferLockReadWrite);
  for (int y = 0; y < 8; ++y) {
    uint8_t* row = bgra->BaseAddress(0) + y * bgra->BytesPerRow(0);
    for (int x = 0; x < 6; ++x)
      row[4 * x] = 0, row[4 * x + 1] = 0, row[4 * x + 2] = 255, row[4 * x + 3] = 255;
  }
  bgra->Unlock(platform::kPixelBufferLockReadWrite);

  const int32_t strides[4] = {8, 8, 0, 0};
  // Both frames are declared as NV12, yet the BGRA buffer must draw as pure red: the layout comes
  // from the buffer itself. Once handed to a frame, the pointers are only compared, to pick the
  // expected colour.
  for (platform::PixelBuffer* buffer : {nv12, bgra}) {
    VideoView view(11, 0);
    view.SetShaderLibrary(library_.get());
    SetFrame(&view, std::make_shared<vyx::VideoFrame>(buffer, buffer->Width(), 8, kImageFormatNV12,
                                                      strides, 0, 0));
    int32_t result = -1;
    const Picture picture = DrawView(&view, 8, 8, &result);
    EXPECT_EQ(result, kOpResultHandled);
    // The camera's '420f' red is BT.601 full range: (254, 0, 1), not BT.709's (255, 24, 0).
    EXPECT_TRUE(ColourNear(picture.At(4, 4), buffer == nv12 ? 254 : 255, 0, buffer == nv12));
  }

  // A pixel buffer with three separate planes cannot be mapped. The texture set is used without a
  // view, so that its error code and its unset format can be seen directly.
  platform::PixelBuffer* i420 = platform::PixelBuffer::Create(platform::PixelFormat::kI420, 8, 8);
  vyx::VideoFrame frame(i420, 8, 8, kImageFormatI420, strides, 0, 0);
  YUVTextureIOS textures;
  GridMesh mesh(View::kMeshDepth, 1);
  EXPECT_EQ(textures.Update(frame, &mesh), -1);
  EXPECT_EQ(textures.GetFormat(), YuvPlaneSet::kNoFormat);
}

// The camera's pooled buffers, rows padded to 64 bytes, draw exactly what a tight copy of
// them in memory draws; at an odd size the rounded-up chroma planes are mapped whole.
TEST_F(VideoViewTest, PaddedPixelBuffersDrawAsTheirTightCopies) {
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{48, 32}, Case{7, 5}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const bool odd = c.width % 2 || c.height % 2;
    platform::PixelBufferPtr buffer(platform::PixelBuffer::Create(
        platform::PixelFormat::kNV12FullRange, c.width, c.height, 64));
    ASSERT_TRUE(buffer);
    ASSERT_GT(buffer->BytesPerRow(0), static_cast<size_t>(c.width));
    // Chroma rows hold whole pairs, so odd sizes round up: width 7 needs 4 pairs, or 8 bytes, and
    // height 5 needs 3 rows. The tight copy is then 7 * 5 + 8 * 3 = 59 bytes.
    const int32_t chroma_stride = std::max(c.width, (c.width + 1) / 2 * 2);
    const int32_t chroma_rows = (c.height + 1) / 2;
    std::vector<uint8_t> tight(c.width * c.height + chroma_stride * chroma_rows);
    ASSERT_EQ(buffer->Lock(platform::kPixelBufferLockReadWrite), platform::kPixelBufferOk);
    for (int plane = 0; plane < 2; ++plane) {
      const int32_t row_bytes = plane == 0 ? c.width : buffer->PlaneWidth(1) * 2;
      for (int y = 0; y < buffer->PlaneHeight(plane); ++y) {
        uint8_t* row = buffer->BaseAddress(plane) + y * buffer->BytesPerRow(plane);
        // The whole row is filled first and the picture bytes are written over it afterwards; the
        // other order would wipe out the picture.
        memset(row, 255, buffer->BytesPerRow(plane));  // padding: white if it ever showed
        uint8_t* copy = plane == 0 ? tight.data() + y * c.width
                                   : tight.data() + c.width * c.height + y * chroma_stride;
        for (int x = 0; x < row_bytes; ++x) {
          // The odd case is one colour (the camera's '420f' red); the even one has gradients.
          int value = plane == 0 ? 16 + 4 * x + 3 * y : 60 + 7 * x + 11 * y;
          if (odd) value = plane == 0 ? 76 : (x % 2 ? 255 : 85);
          // The gradients pass 255 and wrap: the last luma value, 16 + 188 + 93 = 297, is stored
          // as 41. Buffer and copy receive the same byte, so the comparison still holds.
          row[x] = copy[x] = static_cast<uint8_t>(value);
        }
      }
    }
    buffer->Unlock(platform::kPixelBufferLockReadWrite);

    VideoView mapped(11, 0);
    mapped.SetShaderLibrary(library_.get());
    const int32_t buffer_strides[4] = {static_cast<int32_t>(buffer->BytesPerRow(0)),
                                       static_cast<int32_t>(buffer->BytesPerRow(1)), 0, 0};
    // Retain gives the frame a reference of its own, as `buffer` keeps holding one until the end
    // of the loop body.
    SetFrame(&mapped, std::make_shared<vyx::VideoFrame>(buffer->Retain(), c.width, c.height,
                                                        kImageFormatNV12, buffer_strides, 0, 0));
    const YuvPlaneSet& planes = mapped.planes();
    ASSERT_EQ(planes.plane_count(), 2);
    // A mapped plane is as wide as the picture, not as its stride: at width 48 chroma is 24 texels
    // wide although its rows are padded. Planes uploaded from memory are stride wide instead.
    EXPECT_EQ(planes.plane_width(1), (c.width + 1) / 2);
    EXPECT_EQ(planes.plane_height(1), chroma_rows);
    EXPECT_NE(planes.plane_texture(1), 0u);
    int32_t result = -1;
    const Picture from_buffer = DrawView(&mapped, c.width, c.height, &result);
    EXPECT_EQ(result, kOpResultHandled);
    // The odd picture is one flat colour, so checking it pixel by pixel, edges included, reveals
    // white padding or a last chroma column or row that was left out.
    if (odd) {
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          EXPECT_TRUE(ColourNear(from_buffer.At(x, y), 254, 0, 1)) << x << "," << y;
        }
      }
      continue;
    }
    // The frame is given a malloc block, as in MakeFrame, while the vector goes on owning its own
    // memory.
    auto* block = static_cast<uint8_t*>(malloc(tight.size()));
    memcpy(block, tight.data(), tight.size());
    const int32_t tight_strides[4] = {c.width, chroma_stride, 0, 0};
    VideoView copied(12, 0);
    copied.SetShaderLibrary(library_.get());
    SetFrame(&copied,
             std::make_shared<vyx::VideoFrame>(block, static_cast<int32_t>(tight.size()), c.width,
                                               c.height, tight_strides, kImageFormatNV12, 0, 0));
    const Picture from_copy = DrawView(&copied, c.width, c.height);
    EXPECT_EQ(from_copy.rgba, from_buffer.rgba);
  }
}

TEST_F(VideoViewTest, OperationsOfTheVideoView) {
  VideoView view(11, 0);
  // Positions come in as fractions of the screen from the top left and are kept in clip space: x =
  // 2 * 0.25 - 1 = -0.5 and y = 1 - 2 * 0.75 = -0.5. An accepted operation is taken, which leaves
  // the caller's pointer null.
  auto place = MakeOperation(kOpSetImageFile, {0.25f, 0.75f, 0, 0.5f, 0.5f, 1, 0, 0, 0, 1});
  place->strings = {"unused"};
  EXPECT_EQ(view.ApplyOperation(place), kOpResultHandled);
  EXPECT_FALSE(place);
  EXPECT_FLOAT_EQ(view.position().x, -0.5f);
  EXPECT_FLOAT_EQ(view.position().y, -0.5f);
  EXPECT_FLOAT_EQ(view.size().x, 0.5f);
  EXPECT_EQ(view.layout_state(), View::kLayoutPending);

  auto short_place = MakeOperation(kOpSetImageFile, {0.25f});
  // An operation with too few values or without its frame is reported as unknown and stays with
  // the caller.
  EXPECT_EQ(view.ApplyOperation(short_place), kOpResultUnknown);
  EXPECT_TRUE(short_place);
  auto no_frame = MakeOperation(kOpSetFrame);
  EXPECT_EQ(view.ApplyOperation(no_frame), kOpResultUnknown);
  EXPECT_TRUE(no_frame);
  // Base codes never reach a video view.
  auto position = MakeOperation(kOpSetPosition, {0.5f, 0.5f, 0});
  // Reported as handled but neither taken nor applied; the x checked below is still the one set by
  // the first operation.
  EXPECT_EQ(view.ApplyOperation(position), kOpResultHandled);
  EXPECT_TRUE(position);
  EXPECT_FLOAT_EQ(view.position().x, -0.5f);
}

class AdaptViewTest : public ViewGlTest {
 protected:
  void SetUp() override {
    ViewGlTest::SetUp();
    // The base set-up may skip or fail, and then no texture must be made; texture_ stays 0, which
    // TearDown checks.
    if (IsSkipped() || HasFatalFailure()) return;
    // 16 columns, red = 16 x column.
    std::vector<uint8_t> pixels;
    for (int x = 0; x < 16; ++x)
      pixels.insert(pixels.end(), {static_cast<uint8_t>(16 * x), 0, 0, 255});
    GlUtil::CreateTexture(&texture_, pixels.data(), GL_RGBA, 16, 1, GlUtil::kTextureNearest);
  }
  void TearDown() override {
    // The texture is deleted before the base class tears down its part, while the GL set-up is
    // still in place.
    if (texture_) GlUtil::DeleteTextures(&texture_, 1);
    ViewGlTest::TearDown();
  }
  GLuint texture_ = 0;
};

TEST_F(AdaptViewTest, AspectShowsTheMiddleOfAWideTexture) {
  AdaptView view(11, 0);
  view.SetShaderLibrary(library_.get());
  auto set = MakeOperation(kOpSetTexture, {}, {static_cast<int32_t>(texture_)});
  EXPECT_EQ(view.ApplyOperation(set), kOpResultHandled);
  EXPECT_FALSE(set);
  // Sixteen pixels over sixteen columns with nearest sampling: each pixel reads its own column, so
  // the last one gives 15 * 16 = 240.
  Picture picture = DrawView(&view, 16, 16);
  EXPECT_EQ(picture.At(0, 8)[0], 0);
  EXPECT_EQ(picture.At(15, 8)[0], 240);

  // A square view of a 1.777 wide picture shows 1 / 1.777 = 0.563 of its width. The first pixel's
  // centre lies at u = 0.219 + 0.563 / 32 = 0.236, which times 16 is 3.78, so it reads column 3;
  // the last one, at 12.2, reads column 12.
  auto aspect = MakeOperation(kOpSetAspect, {1.777f, 0.5f});
  EXPECT_EQ(view.ApplyOperation(aspect), kOpResultHandled);
  picture = DrawView(&view, 16, 16);
  // u from 0.219 to 0.781: columns 3 to 12.
  EXPECT_EQ(picture.At(0, 8)[0], 3 * 16);
  EXPECT_EQ(picture.At(15, 8)[0], 12 * 16);
}

TEST_F(AdaptViewTest, OperationsOfTheAdaptView) {
  AdaptView view(11, 0);
  auto mode = MakeOperation(kOpSetTextureMode, {}, {1});
  EXPECT_EQ(view.ApplyOperation(mode), kOpResultHandled);
  EXPECT_TRUE(view.preview_mode());
  // The texture names need not exist, since this test draws nothing; only their count is checked.
  auto yuv = MakeOperation(kOpSetYuvTextures, {}, {5, 6});
  EXPECT_EQ(view.ApplyOperation(yuv), kOpResultHandled);
  EXPECT_EQ(view.texture_count(), 2);
  auto hide = MakeOperation(kOpSetShown, {}, {0});
  view.ApplyOperation(hide);
  EXPECT_EQ(view.visibility(), View::kVisibleAnimation);
  // Two names are needed, so a single one is refused and the operation is left with the caller.
  auto short_yuv = MakeOperation(kOpSetYuvTextures, {}, {5});
  EXPECT_EQ(view.ApplyOperation(short_yuv), kOpResultUnknown);
  EXPECT_TRUE(short_yuv);
  // Not the adapt view's: the base codes apply.
  auto size = MakeOperation(kOpSetSize, {0.5f, 0.5f, 1});
  EXPECT_EQ(view.ApplyOperation(size), kOpResultHandled);
  EXPECT_FLOAT_EQ(view.size().x, 0.5f);
}

}  // namespace
}  // namespace avcore
