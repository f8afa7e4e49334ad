#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/gl/egl_context.h"
#include "platform/gl/gl_work.h"
#include "platform/gl/headless_layer.h"
#include "platform/gl/read_pixels.h"
#include "platform/gl/texture_cache.h"
#include "platform/video/pixel_buffer.h"
#include "testing/ci_skip/ci_skip.h"

namespace platform {
namespace {

class EglTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EglAvailable(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << "no EGL display: " << why;
    context_ = EglContext::Create(nullptr);
    ASSERT_TRUE(context_);
    ASSERT_TRUE(EglContext::SetCurrentContext(context_.get()));
  }
  void TearDown() override {
    if (context_) EglContext::SetCurrentContext(nullptr);
  }
  std::shared_ptr<EglContext> context_;
};

TEST_F(EglTest, ContextIsGles3AndCurrentOnlyOnItsThread) {
  GLint major = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  EXPECT_GE(major, 3);
  EXPECT_EQ(EglContext::CurrentContext(), context_.get());
  EglContext* other = context_.get();
  std::thread([&other] { other = EglContext::CurrentContext(); }).join();
  EXPECT_EQ(other, nullptr);
}

TEST_F(EglTest, SharedContextSeesTextures) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glFinish();
  bool seen = false;
  std::thread([&] {
    auto shared = EglContext::Create(context_.get());
    ASSERT_TRUE(shared);
    ASSERT_TRUE(EglContext::SetCurrentContext(shared.get()));
    seen = glIsTexture(texture);
    EglContext::SetCurrentContext(nullptr);
  }).join();
  EXPECT_TRUE(seen);
  glDeleteTextures(1, &texture);
}

TEST_F(EglTest, PresentCopiesTheRenderbufferUprightIntoTheLayer) {
  HeadlessLayer layer(8, 4);
  layer.SetWatched(true);  // a host that shows the pictures
  GLuint fbo = 0, rb = 0;
  glGenFramebuffers(1, &fbo);
  glGenRenderbuffers(1, &rb);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glBindRenderbuffer(GL_RENDERBUFFER, rb);
  ASSERT_TRUE(context_->RenderbufferStorageFromLayer(&layer));
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum{GL_FRAMEBUFFER_COMPLETE});
  glViewport(0, 0, 8, 4);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Top row (GL's highest y) red.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 3, 8, 1);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  ASSERT_TRUE(context_->PresentRenderbuffer());
  int32_t w = 0, h = 0;
  std::vector<uint8_t> picture = layer.Picture(&w, &h);
  ASSERT_EQ(w, 8);
  ASSERT_EQ(h, 4);
  EXPECT_EQ(picture[0], 255);
  EXPECT_EQ(picture[2], 0);
  EXPECT_EQ(picture[8 * 4 * 3 + 0], 0);
  EXPECT_EQ(picture[8 * 4 * 3 + 2], 255);
  EXPECT_EQ(layer.present_count(), 1);
  context_->ForgetRenderbuffer(rb);
  glDeleteRenderbuffers(1, &rb);
  glDeleteFramebuffers(1, &fbo);
}

// A read-back written top row first holds the rows of the ordinary one in reverse order, into
// rows of a padded stride whose padding stays as it was.
TEST_F(EglTest, ReadsBackTopRowFirstIntoPaddedRows) {
  if (!CanReadTopRowFirst()) MORVO_SKIP_OR_FAIL_IN_CI() << "the driver cannot write rows top first";
  constexpr int kWidth = 3;
  for (const int height : {1, 4, 5}) {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + height);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 pixels.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    const int stride = kWidth * 4 + 8;
    std::vector<uint8_t> plain(static_cast<size_t>(stride) * height, 0xEE);
    std::vector<uint8_t> flipped(plain);
    ASSERT_TRUE(ReadPixelsRgba(GL_TEXTURE_2D, texture, kWidth, height, plain.data(), stride));
    ASSERT_TRUE(ReadPixelsRgba(GL_TEXTURE_2D, texture, kWidth, height, flipped.data(), stride,
                               /*top_row_first=*/true));
    for (int row = 0; row < height; ++row) {
      const uint8_t* from = plain.data() + static_cast<size_t>(height - 1 - row) * stride;
      const uint8_t* to = flipped.data() + static_cast<size_t>(row) * stride;
      EXPECT_EQ(0, memcmp(from, pixels.data() + (from - plain.data()) / stride * kWidth * 4,
                          kWidth * 4))
          << "plain read, height " << height << " row " << row;
      EXPECT_EQ(0, memcmp(from, to, kWidth * 4)) << "height " << height << " row " << row;
      EXPECT_EQ(std::vector<uint8_t>(to + kWidth * 4, to + stride), std::vector<uint8_t>(8, 0xEE))
          << "padding, height " << height << " row " << row;
    }
    GLint reverse = -1;
    glGetIntegerv(0x93A4, &reverse);  // the pack state is left as it was
    EXPECT_EQ(reverse, 0);
    glDeleteTextures(1, &texture);
  }
}

TEST_F(EglTest, TextureCacheUploadsAndDownloadsBgra) {
  std::unique_ptr<TextureCache> cache;
  ASSERT_EQ(TextureCache::Create(context_.get(), &cache), kPixelBufferOk);
  PixelBufferPtr buffer(PixelBuffer::Create(PixelFormat::kBGRA, 4, 2));
  ASSERT_EQ(buffer->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  uint8_t* base = buffer->BaseAddress(0);
  for (int i = 0; i < 4; ++i) {  // first row: B=10 G=20 R=30 A=255
    base[i * 4 + 0] = 10;
    base[i * 4 + 1] = 20;
    base[i * 4 + 2] = 30;
    base[i * 4 + 3] = 255;
  }
  std::unique_ptr<CacheTexture> texture;
  ASSERT_EQ(cache->CreateTextureFromImage(buffer.get(), GL_TEXTURE_2D, GL_RGBA, 4, 2, kGlBgra,
                                          GL_UNSIGNED_BYTE, 0, &texture),
            kPixelBufferOk);
  // Wipe the memory; the texture still holds the picture and brings it back.
  memset(base, 0, buffer->BytesPerRow(0) * 2);
  ASSERT_TRUE(texture->Download());
  EXPECT_EQ(base[0], 10);
  EXPECT_EQ(base[1], 20);
  EXPECT_EQ(base[2], 30);
  EXPECT_EQ(base[3], 255);
  // The cache keeps a released texture's buffer until it is flushed.
  texture.reset();
  EXPECT_EQ(buffer->RetainCount(), 2);
  EXPECT_EQ(cache->released_count(), 1u);
  cache->Flush();
  EXPECT_EQ(buffer->RetainCount(), 1);
  EXPECT_EQ(cache->CreateTextureFromImage(buffer.get(), GL_TEXTURE_2D, GL_RGBA, 8, 2, kGlBgra,
                                          GL_UNSIGNED_BYTE, 0, &texture),
            kPixelBufferInvalidArgument);
  EXPECT_EQ(buffer->Unlock(kPixelBufferLockReadWrite), kPixelBufferOk);
  EXPECT_FALSE(buffer->IsLocked()) << "the cache's own locks are all undone";
}

// Fills a BGRA buffer's first pixel with `value` in each channel under a write lock.
void PaintFirstPixel(PixelBuffer* buffer, uint8_t value) {
  ASSERT_EQ(buffer->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  memset(buffer->BaseAddress(0), value, 4);
  ASSERT_EQ(buffer->Unlock(kPixelBufferLockReadWrite), kPixelBufferOk);
}

// The first pixel's blue byte after the texture was read back into its buffer.
int DownloadedBlue(CacheTexture* texture) {
  if (!texture->Download()) return -1;
  PixelBuffer* buffer = texture->buffer();
  if (buffer->Lock(kPixelBufferLockReadOnly) != kPixelBufferOk) return -1;
  const int blue = buffer->BaseAddress(0)[0];
  buffer->Unlock(kPixelBufferLockReadOnly);
  return blue;
}

TEST_F(EglTest, TextureCacheReusesTexturesAndUploadsOnlyChangedBytes) {
  std::unique_ptr<TextureCache> cache;
  ASSERT_EQ(TextureCache::Create(context_.get(), &cache), kPixelBufferOk);
  PixelBufferPtr a(PixelBuffer::Create(PixelFormat::kBGRA, 4, 2));
  PixelBufferPtr b(PixelBuffer::Create(PixelFormat::kBGRA, 4, 2));
  PaintFirstPixel(a.get(), 10);
  PaintFirstPixel(b.get(), 20);
  auto make = [&](PixelBuffer* buffer, std::unique_ptr<CacheTexture>* texture) {
    ASSERT_EQ(cache->CreateTextureFromImage(buffer, GL_TEXTURE_2D, GL_RGBA, 4, 2, kGlBgra,
                                            GL_UNSIGNED_BYTE, 0, texture),
              kPixelBufferOk);
  };
  std::unique_ptr<CacheTexture> texture;
  make(a.get(), &texture);
  EXPECT_EQ(cache->upload_count(), 1);
  EXPECT_EQ(DownloadedBlue(texture.get()), 10);
  const uint32_t name = texture->name();
  texture.reset();

  // The same bytes again (a read-back does not change them): the kept texture, no upload.
  make(a.get(), &texture);
  EXPECT_EQ(texture->name(), name);
  EXPECT_EQ(cache->upload_count(), 1);
  EXPECT_EQ(DownloadedBlue(texture.get()), 10);
  texture.reset();

  // New bytes in the same buffer are uploaded into the kept texture.
  PaintFirstPixel(a.get(), 30);
  make(a.get(), &texture);
  EXPECT_EQ(texture->name(), name);
  EXPECT_EQ(cache->upload_count(), 2);
  EXPECT_EQ(DownloadedBlue(texture.get()), 30);
  texture.reset();

  // Another buffer of the same size takes the kept texture and its own bytes.
  make(b.get(), &texture);
  EXPECT_EQ(texture->name(), name);
  EXPECT_EQ(cache->upload_count(), 3);
  EXPECT_EQ(DownloadedBlue(texture.get()), 20);

  // A writer still holding the buffer may change the bytes after the upload: never skipped.
  std::unique_ptr<CacheTexture> other;
  ASSERT_EQ(a->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  make(a.get(), &other);
  make(a.get(), &other);
  EXPECT_EQ(cache->upload_count(), 5);
  ASSERT_EQ(a->Unlock(kPixelBufferLockReadWrite), kPixelBufferOk);
  other.reset();
  texture.reset();
  cache->Flush();
  EXPECT_EQ(a->RetainCount(), 1);
  EXPECT_EQ(b->RetainCount(), 1);
  EXPECT_EQ(cache->kept_count(), 2u);
}

// Paints every pixel of a BGRA buffer: blue `base` + its index, the other channels fixed.
void PaintPixels(PixelBuffer* buffer, uint8_t base) {
  ASSERT_EQ(buffer->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  for (int y = 0; y < buffer->Height(); ++y) {
    uint8_t* row = buffer->BaseAddress(0) + y * buffer->BytesPerRow(0);
    for (int x = 0; x < buffer->Width(); ++x) {
      const uint8_t pixel[4] = {static_cast<uint8_t>(base + y * buffer->Width() + x), 20, 30, 255};
      memcpy(row + 4 * x, pixel, 4);
    }
  }
  ASSERT_EQ(buffer->Unlock(kPixelBufferLockReadWrite), kPixelBufferOk);
}

// The blue bytes of a texture's picture, read back into its buffer, row by row.
std::vector<int> DownloadedBlues(CacheTexture* texture) {
  std::vector<int> blues;
  if (!texture->Download()) return blues;
  PixelBuffer* buffer = texture->buffer();
  if (buffer->Lock(kPixelBufferLockReadOnly) != kPixelBufferOk) return blues;
  for (int y = 0; y < buffer->Height(); ++y)
    for (int x = 0; x < buffer->Width(); ++x)
      blues.push_back(buffer->BaseAddress(0)[y * buffer->BytesPerRow(0) + 4 * x]);
  buffer->Unlock(kPixelBufferLockReadOnly);
  return blues;
}

// A texture asked for a part of a plane gets that part alone uploaded, in its place; it is never
// taken for the whole plane afterwards. Parts not inside the plane are refused.
TEST_F(EglTest, TextureCacheUploadsOnlyThePartAskedFor) {
  std::unique_ptr<TextureCache> cache;
  ASSERT_EQ(TextureCache::Create(context_.get(), &cache), kPixelBufferOk);
  PixelBufferPtr buffer(PixelBuffer::Create(PixelFormat::kBGRA, 4, 3));
  ASSERT_NO_FATAL_FAILURE(PaintPixels(buffer.get(), 10));
  auto make = [&](const PlaneRect* part, std::unique_ptr<CacheTexture>* texture) {
    return cache->CreateTextureFromImage(buffer.get(), GL_TEXTURE_2D, GL_RGBA, 4, 3, kGlBgra,
                                         GL_UNSIGNED_BYTE, 0, texture, part);
  };
  const PlaneRect part{1, 1, 2, 2};
  std::unique_ptr<CacheTexture> texture;
  const GlWorkCounts start = GlWork();
  ASSERT_EQ(make(&part, &texture), kPixelBufferOk);
  EXPECT_EQ(GlWork().uploaded_texels - start.uploaded_texels, 4);
  texture.reset();
  // The same bytes, whole: the kept texture holds only the part, so they are uploaded.
  ASSERT_EQ(make(nullptr, &texture), kPixelBufferOk);
  EXPECT_EQ(cache->upload_count(), 2);
  EXPECT_EQ(GlWork().uploaded_texels - start.uploaded_texels, 4 + 12);
  const std::vector<int> whole{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  EXPECT_EQ(DownloadedBlues(texture.get()), whole);
  texture.reset();

  // New bytes, the part alone: it lands in its place in the kept texture, the rest stays.
  ASSERT_NO_FATAL_FAILURE(PaintPixels(buffer.get(), 100));
  ASSERT_EQ(make(&part, &texture), kPixelBufferOk);
  EXPECT_EQ(cache->upload_count(), 3);
  EXPECT_EQ(DownloadedBlues(texture.get()),
            (std::vector<int>{10, 11, 12, 13, 14, 105, 106, 17, 18, 109, 110, 21}));
  texture.reset();

  for (const PlaneRect& outside : {PlaneRect{-1, 0, 2, 1}, PlaneRect{3, 0, 2, 1},
                                   PlaneRect{0, 2, 1, 2}, PlaneRect{0, 0, 0, 1}}) {
    EXPECT_EQ(make(&outside, &texture), kPixelBufferInvalidArgument);
    EXPECT_FALSE(texture);
  }
  EXPECT_EQ(cache->upload_count(), 3);
  EXPECT_FALSE(buffer->IsLocked());
}

TEST_F(EglTest, TextureCacheHonoursRefusedLocks) {
  std::unique_ptr<TextureCache> cache;
  ASSERT_EQ(TextureCache::Create(context_.get(), &cache), kPixelBufferOk);
  PixelBufferPtr buffer(PixelBuffer::Create(PixelFormat::kBGRA, 4, 2));
  std::unique_ptr<CacheTexture> texture;
  buffer->SetLockFailure(true);
  EXPECT_EQ(cache->CreateTextureFromImage(buffer.get(), GL_TEXTURE_2D, GL_RGBA, 4, 2, kGlBgra,
                                          GL_UNSIGNED_BYTE, 0, &texture),
            kPixelBufferLockFailed);
  EXPECT_FALSE(texture);
  buffer->SetLockFailure(false);
  ASSERT_EQ(cache->CreateTextureFromImage(buffer.get(), GL_TEXTURE_2D, GL_RGBA, 4, 2, kGlBgra,
                                          GL_UNSIGNED_BYTE, 0, &texture),
            kPixelBufferOk);
  buffer->SetLockFailure(true);
  EXPECT_FALSE(texture->Download());
  buffer->SetLockFailure(false);
  EXPECT_FALSE(buffer->IsLocked());
}

}  // namespace
}  // namespace platform
