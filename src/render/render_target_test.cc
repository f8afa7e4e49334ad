/*
 * Clears render targets to known colours and compares the bytes read back, mostly with a red band
 * above a blue one so that row order shows. Init runs once, then each frame is BindSelf, the
 * clear, a fetch or GetPixelBuffer, and Restore, with ReleaseTarget at the end. Byte fetches start
 * with the bottom row, I420 fetches with the top row. The last tests turn to the GL helpers and to
 * a display that presents into a headless layer.
 */
#include "render/render_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/gl/headless_layer.h"
#include "platform/video/pixel_buffer.h"
#include "render/gl_test_util.h"
#include "render/gl_util.h"
#include "render/render_target_ios.h"

namespace avcore {
namespace {

// Clears the bound framebuffer to `bottom` and its top `top_rows` rows to `top`.
void ClearTwoBands(int width, int height, int top_rows, const float bottom[3], const float top[3]) {
  glClearColor(bottom[0], bottom[1], bottom[2], 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  // GL counts rows from the bottom: height 8 with top_rows 2 puts the box at y 6, over rows 6 and
  // 7. With top_rows 0 the box is empty and the whole picture stays in the first colour.
  glScissor(0, height - top_rows, width, top_rows);
  glClearColor(top[0], top[1], top[2], 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Left on, the test would clip later clears and draws to the band.
  glDisable(GL_SCISSOR_TEST);
}

constexpr float kRed[3] = {1, 0, 0};
constexpr float kBlue[3] = {0, 0, 1};
// BT.601 full range, the kit's one range for YUV pictures.
constexpr int kRedYuv[3] = {76, 85, 255};
// Y, U, V in that order. Blue gives Y 0.114 x 255 = 29, U 128 + 0.5 x 255 clamped to 255, and V
// 128 - 0.081 x 255 = 107.
constexpr int kBlueYuv[3] = {29, 255, 107};

void ExpectNear(int actual, int expected, const char* what) {
  EXPECT_NEAR(actual, expected, 2) << what;
}

class RenderTargetTest : public GlTest {};

TEST_F(RenderTargetTest, PlainTargetReadsBackUprightI420) {
  constexpr int kW = 16, kH = 8;
  RenderTarget target;
  target.Init(kW, kH);
  target.BindSelf(true);
  // Two red rows fill exactly one chroma row, so the first U and V samples are pure red and the
  // last, from rows 6 and 7, pure blue.
  ClearTwoBands(kW, kH, 2, kBlue, kRed);
  std::vector<uint8_t> i420(I420BufferSize(kW, kH));
  uint8_t* y = i420.data();
  uint8_t* u = y + kW * kH;
  // With 16 x 8 the Y plane has 128 bytes and U and V 32 each, so U starts at 128 and V at 160.
  uint8_t* v = u + (kW / 2) * (kH / 2);
  target.FetchYUV420P(y, u, v);
  target.Restore();
  ExpectNear(y[0], kRedYuv[0], "Y of the first row");
  ExpectNear(y[kW + 5], kRedYuv[0], "Y of the second row");
  ExpectNear(y[kW * (kH - 1)], kBlueYuv[0], "Y of the last row");
  ExpectNear(u[0], kRedYuv[1], "U of the first row");
  ExpectNear(v[0], kRedYuv[2], "V of the first row");
  ExpectNear(u[(kW / 2) * (kH / 2 - 1)], kBlueYuv[1], "U of the last row");
  ExpectNear(v[(kW / 2) * (kH / 2 - 1)], kBlueYuv[2], "V of the last row");
  // The plain target reports its stride in bytes, 16 x 4 = 64, unlike the pixel buffer target,
  // which counts pixels.
  EXPECT_EQ(target.GetStride(), kW * 4);
  EXPECT_EQ(target.GetBufferSize(), uint32_t{kW * kH * 4});

  std::vector<uint8_t> rgba(target.GetBufferSize());
  target.BindSelf(false);
  target.FetchABGR(rgba.data());
  target.Restore();
  // GL order: bottom row first.
  EXPECT_EQ(rgba[2], 255);
  EXPECT_EQ(rgba[(kH - 1) * kW * 4], 255);
  target.ReleaseTarget();
  EXPECT_EQ(target.framebuffer(), 0u);
  EXPECT_EQ(target.texture(), 0u);
}

TEST_F(RenderTargetTest, OddSizesStayInsideRoundedUpChromaPlanes) {
  // An odd side rounds up: 5 x 3 has chroma planes of 3 x 2 = 6 samples, 7 x 8 has 4 x 4 and 8 x 5
  // has 4 x 3.
  for (const auto& size : {std::pair<int, int>{5, 3}, {7, 8}, {8, 5}}) {
    const int w = size.first, h = size.second;
    RenderTarget target;
    target.Init(w, h);
    target.BindSelf(true);
    ClearTwoBands(w, h, 0, kRed, kRed);
    // Exactly sized: the address sanitizer catches a write past the chroma planes.
    std::vector<uint8_t> i420(I420BufferSize(w, h));
    const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    uint8_t* u = i420.data() + w * h;
    target.FetchYUV420P(i420.data(), u, u + chroma);
    target.Restore();
    ExpectNear(i420.back(), kRedYuv[2], "last V sample");
    ExpectNear(u[chroma - 1], kRedYuv[1], "last U sample");
    target.ReleaseTarget();
  }
}

TEST_F(RenderTargetTest, GrowingTheSizeAfterInitDoesNotOverrunTheReadBack) {
  RenderTarget target;
  target.Init(4, 4);
  // Init was given 4 x 4, but the read-back is now for 8 x 8: 64 bytes of Y, then U at 64 and V at
  // 80. No pixel is compared; the test is about staying inside the memory.
  target.SetSize(8, 8);
  target.BindSelf(true);
  std::vector<uint8_t> i420(I420BufferSize(8, 8));
  target.FetchYUV420P(i420.data(), i420.data() + 64, i420.data() + 80);
  target.Restore();
  target.ReleaseTarget();
}

TEST_F(RenderTargetTest, RestoreBindsZeroWhenTheSavedFramebufferIsGone) {
  GLuint outer = 0;
  glGenFramebuffers(1, &outer);
  glBindFramebuffer(GL_FRAMEBUFFER, outer);
  glViewport(1, 2, 3, 4);
  RenderTarget target;
  target.Init(8, 8);
  target.BindSelf(false);
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), target.framebuffer());
  // The target's framebuffer is the bound one, so GL leaves the binding alone and only the saved
  // name goes stale. In GL ES, binding a deleted name would create an empty framebuffer under it.
  glDeleteFramebuffers(1, &outer);
  target.Restore();
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[0], 1);
  EXPECT_EQ(viewport[3], 4);
  target.ReleaseTarget();
}

TEST_F(RenderTargetTest, PixelBufferTargetHandsOutTheDrawnPicture) {
  constexpr int kW = 16, kH = 8;
  RenderTargetiOS target;
  target.Init(kW, kH);
  target.BindSelf(false);
  ClearTwoBands(kW, kH, 2, kBlue, kRed);
  platform::PixelBufferPtr buffer = target.GetPixelBuffer();
  target.Restore();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->Format(), platform::PixelFormat::kBGRA);
  ASSERT_EQ(buffer->Lock(platform::kPixelBufferLockReadOnly), platform::kPixelBufferOk);
  const uint8_t* base = buffer->BaseAddress(0);
  const size_t row = buffer->BytesPerRow(0);
  // Memory is B, G, R, A with GL's bottom row first.
  EXPECT_EQ(base[0], 255);
  EXPECT_EQ(base[2], 0);
  // Rows are stepped by BytesPerRow, as a buffer row may be padded past 16 x 4 bytes; offset 2 is
  // red in B, G, R, A order.
  EXPECT_EQ(base[row * (kH - 1) + 2], 255);
  EXPECT_EQ(base[row * (kH - 1) + 0], 0);
  buffer->Unlock(platform::kPixelBufferLockReadOnly);

  // The first buffer is still held here, so this frame needs the pool's second one.
  target.BindSelf(false);
  ClearTwoBands(kW, kH, 2, kBlue, kRed);
  std::vector<uint8_t> i420(I420BufferSize(kW, kH));
  uint8_t* u = i420.data() + kW * kH;
  target.FetchYUV420P(i420.data(), u, u + (kW / 2) * (kH / 2));
  target.Restore();
  ExpectNear(i420[0], kRedYuv[0], "Y of the first row");
  ExpectNear(i420[kW * (kH - 1)], kBlueYuv[0], "Y of the last row");
  ExpectNear(u[0], kRedYuv[1], "U of the first row");
  target.ReleaseTarget();
  target.ReleaseTarget();  // a second release finds nothing left
}

TEST_F(RenderTargetTest, PixelBufferReadBackFitsBuffersSizedByTheTarget) {
  // Width 5: each buffer row is padded past 5 x 4 bytes.
  constexpr int kW = 5, kH = 3;
  RenderTargetiOS target;
  target.Init(kW, kH);
  EXPECT_GT(target.GetStride(), kW);
  std::vector<uint8_t> bgra(target.GetBufferSize());
  target.BindSelf(false);
  ClearTwoBands(kW, kH, 1, kBlue, kRed);
  target.FetchABGR(bgra.data());
  const size_t row = static_cast<size_t>(target.GetStride()) * 4;
  EXPECT_EQ(bgra[0], 255);                   // bottom row blue (B first)
  EXPECT_EQ(bgra[row * (kH - 1) + 2], 255);  // top row red
  std::vector<uint8_t> i420(I420BufferSize(kW, kH));
  // Chroma is 3 x 2 for 5 x 3 pixels. The I420 planes are packed without row padding, so U starts
  // at 15 and V at 21.
  const size_t chroma = 3 * 2;
  uint8_t* u = i420.data() + kW * kH;
  target.FetchYUV420P(i420.data(), u, u + chroma);
  target.Restore();
  ExpectNear(i420[0], kRedYuv[0], "Y of the first row");
  // The last chroma row covers just the lowest picture row, which is blue; the first one spans a
  // red and a blue row.
  ExpectNear(i420.back(), kBlueYuv[2], "last V sample");
  target.ReleaseTarget();
}

TEST_F(RenderTargetTest, PixelBufferReadBackLeavesTheOutputAloneWhenTheLockIsRefused) {
  constexpr int kW = 8, kH = 4;
  RenderTargetiOS target;
  target.Init(kW, kH);
  target.BindSelf(false);
  ClearTwoBands(kW, kH, 1, kBlue, kRed);
  // The switch belongs to the class, not to one buffer, so it must be off again before other tests
  // lock buffers.
  platform::PixelBuffer::SetLockFailureForAll(true);
  std::vector<uint8_t> bgra(target.GetBufferSize(), 0x55);
  target.FetchABGR(bgra.data());
  std::vector<uint8_t> i420(I420BufferSize(kW, kH), 0x55);
  uint8_t* u = i420.data() + kW * kH;
  target.FetchYUV420P(i420.data(), u, u + (kW / 2) * (kH / 2));
  platform::PixelBuffer::SetLockFailureForAll(false);
  target.Restore();
  // A full count of the filler 0x55 means that neither fetch wrote a byte before finding the lock
  // refused.
  EXPECT_EQ(std::count(bgra.begin(), bgra.end(), 0x55), static_cast<long>(bgra.size()));
  EXPECT_EQ(std::count(i420.begin(), i420.end(), 0x55), static_cast<long>(i420.size()));
  target.ReleaseTarget();
}

TEST_F(RenderTargetTest, PoolRefusesAThirdBufferWhileTwoAreHeld) {
  LogRecorder log;
  RenderTargetiOS target;
  target.Init(8, 8);
  std::vector<platform::PixelBufferPtr> encoder;
  for (int i = 0; i < 2; ++i) {
    target.BindSelf(false);
    encoder.push_back(target.GetPixelBuffer());
    target.Restore();
    ASSERT_TRUE(encoder.back());
  }
  target.BindSelf(false);
  // The refusal comes at BindSelf, and GetPixelBuffer then returns null; Restore is still called
  // to end the frame.
  EXPECT_EQ(log.Count("[RenderTargetiOS]Pool is out of buffers, dropping frame"), 1);
  EXPECT_FALSE(target.GetPixelBuffer());
  target.Restore();

  // Once the encoder lets go, frames flow again.
  encoder.clear();
  target.BindSelf(false);
  EXPECT_TRUE(target.GetPixelBuffer());
  target.Restore();
  EXPECT_EQ(log.Count("Pool is out of buffers"), 1);
  target.ReleaseTarget();
}

TEST_F(RenderTargetTest, ReleasedTexturesAreFlushedBeforeAFrameIsDropped) {
  LogRecorder log;
  RenderTargetiOS target;
  target.Init(8, 8);
  std::vector<uint8_t> i420(I420BufferSize(8, 8));
  // Copy output: each frame's texture goes back to the cache still holding its buffer.
  for (int i = 0; i < 5; ++i) {
    target.BindSelf(false);
    target.FetchYUV420P(i420.data(), i420.data() + 64, i420.data() + 80);
    target.Restore();
  }
  // Five frames against a cap of two: from the third on, a frame succeeds only if a buffer has
  // come back.
  EXPECT_EQ(log.Count("Pool is out of buffers"), 0);
  target.ReleaseTarget();
}

struct TextureFlagCase {
  int32_t flags;
  GLint min_filter;
  GLint mag_filter;
  GLint wrap_s;
  GLint wrap_t;
};

TEST_F(RenderTargetTest, TextureFlagsMapToFilters) {
  // The mipmap flag changes only the minifying filter, since GL has no mipmapped magnifying one;
  // each repeat flag acts on its own axis.
  const TextureFlagCase cases[] = {
      {0, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureMipmap, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE,
       GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureNearest, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureMipmap | GlUtil::kTextureNearest, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST,
       GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureRepeatS, GL_LINEAR, GL_LINEAR, GL_REPEAT, GL_CLAMP_TO_EDGE},
      {GlUtil::kTextureRepeatT, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_REPEAT},
  };
  std::vector<uint8_t> pixels(8 * 8 * 4, 128);
  for (const TextureFlagCase& c : cases) {
    GLuint texture = 0;
    EXPECT_EQ(GlUtil::CreateTexture(&texture, pixels.data(), GL_RGBA, 8, 8, c.flags), 0);
    glBindTexture(GL_TEXTURE_2D, texture);
    GLint value = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(value, c.min_filter) << "flags " << c.flags;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &value);
    EXPECT_EQ(value, c.mag_filter) << "flags " << c.flags;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
    EXPECT_EQ(value, c.wrap_s) << "flags " << c.flags;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &value);
    EXPECT_EQ(value, c.wrap_t) << "flags " << c.flags;
    glBindTexture(GL_TEXTURE_2D, 0);
    GlUtil::DeleteTextures(&texture, 1);
  }
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(RenderTargetTest, GlUtilReportsErrorsAndRefusals) {
  LogRecorder log;
  glBindTexture(0x1234, 0);  // GL_INVALID_ENUM
  GlUtil::CheckGlError("probe");
  // The code is logged as eight hex digits, and GL_INVALID_ENUM is 0x0500.
  EXPECT_EQ(log.Count("[GlUtil]Error 00000500 after probe"), 1);
  EXPECT_EQ(GlUtil::UpdateTexture(1, nullptr, 4, GL_RGBA, 0, 4), -1);
  GLuint fbo = 0, texture = 0;
  EXPECT_EQ(GlUtil::CreateFramebuffer(&fbo, &texture, 0, 0, 0), -1);
  EXPECT_EQ(log.Count("[GlUtil]frame buffer failed"), 1);
  // The failed call may have left names behind; GL ignores a 0 passed to these deletes.
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &texture);
  GlUtil::CheckRenderer();
  EXPECT_EQ(log.Count("glGetString(GL_RENDERER) "), 1);
  EXPECT_FALSE(GlUtil::kLowEndAdrenoQuirk.load());
}

TEST_F(RenderTargetTest, DisplayFollowsTheLayerAndPresentsIntoIt) {
  platform::HeadlessLayer layer(8, 4);
  layer.SetWatched(true);  // a host that shows the pictures
  GLDisplay* display = context_->CreateDisplay(&layer);
  ASSERT_NE(display, nullptr);
  context_->BindDisplay(display);
  glViewport(0, 0, 8, 4);
  ClearTwoBands(8, 4, 1, kBlue, kRed);
  EXPECT_EQ(context_->PresentDisplay(display), 0);
  int32_t w = 0, h = 0;
  // The layer gives its picture top row first in R, G, B, A order: byte 0 is the red of the first
  // pixel, byte 31 x 4 + 2 = 126 the blue of the last of 32.
  std::vector<uint8_t> picture = layer.Picture(&w, &h);
  ASSERT_EQ(w * h, 32);
  EXPECT_EQ(picture[0], 255);           // top row red
  EXPECT_EQ(picture[31 * 4 + 2], 255);  // bottom row blue

  layer.SetSize(6, 10);
  // The new layer size takes effect at the next BindDisplay, which leaves the display's
  // framebuffer bound with a renderbuffer 6 wide.
  context_->BindDisplay(display);
  GLint width = 0;
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
  EXPECT_EQ(width, 6);
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), display->framebuffer);

  context_->DestroyDisplay(&display);
  EXPECT_EQ(display, nullptr);
  // Binding a null display is expected to leave 0 bound for both the framebuffer and the
  // renderbuffer.
  context_->BindDisplay(nullptr);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
}

}  // namespace
}  // namespace avcore
