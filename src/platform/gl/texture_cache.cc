#include "platform/gl/texture_cache.h"

#include <GLES3/gl3.h>

#include <mutex>
#include <vector>

#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/read_pixels.h"
#include "platform/system/platform_log.h"

namespace platform {
namespace {

constexpr char kTag[] = "TextureCache";

struct Released {
  GLuint name;
  PixelBufferPtr buffer;
};

}  // namespace

struct CacheTexture::Shared {
  std::mutex mutex;
  std::vector<Released> released;
};

CacheTexture::~CacheTexture() {
  if (!shared_) return;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->released.push_back({name_, std::move(buffer_)});
}

bool CacheTexture::Download() {
  if (!buffer_ || buffer_->BytesPerSample(plane_) != 4 || target_ != GL_TEXTURE_2D) {
    return false;
  }
  const int width = buffer_->PlaneWidth(plane_);
  const int height = buffer_->PlaneHeight(plane_);
  std::vector<uint8_t> rgba;
  if (!ReadPixelsRgba(GL_TEXTURE_2D, name_, width, height, &rgba)) return false;
  if (buffer_->Lock(kPixelBufferLockReadWrite) != kPixelBufferOk) return false;
  uint8_t* dst = buffer_->BaseAddress(plane_);
  const int dst_stride = static_cast<int>(buffer_->BytesPerRow(plane_));
  if (format_ == kGlBgra) {
    // Memory holds B, G, R, A; the texture holds R, G, B, A.
    libyuv::ABGRToARGB(rgba.data(), width * 4, dst, dst_stride, width, height);
  } else {
    libyuv::CopyPlane(rgba.data(), width * 4, dst, dst_stride, width * 4, height);
  }
  buffer_->Unlock(kPixelBufferLockReadWrite);
  return true;
}

int32_t TextureCache::Create(EglContext* context, std::unique_ptr<TextureCache>* out) {
  if (!out) return kPixelBufferInvalidArgument;
  out->reset();
  if (!context || EglContext::CurrentContext() != context) return kPixelBufferInvalidArgument;
  std::unique_ptr<TextureCache> cache(new TextureCache());
  cache->shared_ = std::make_shared<CacheTexture::Shared>();
  *out = std::move(cache);
  return kPixelBufferOk;
}

TextureCache::~TextureCache() { Flush(); }

int32_t TextureCache::CreateTextureFromImage(PixelBuffer* buffer, uint32_t target,
                                             int32_t internal_format, int32_t width, int32_t height,
                                             uint32_t format, uint32_t type, int plane,
                                             std::unique_ptr<CacheTexture>* out) {
  if (!out) return kPixelBufferInvalidArgument;
  out->reset();
  if (!buffer || plane < 0 || plane >= buffer->PlaneCount() || target != GL_TEXTURE_2D ||
      type != GL_UNSIGNED_BYTE || width != buffer->PlaneWidth(plane) ||
      height != buffer->PlaneHeight(plane)) {
    return kPixelBufferInvalidArgument;
  }
  const int bpp = buffer->BytesPerSample(plane);
  if (format == kGlBgra && bpp != 4) return kPixelBufferInvalidArgument;
  const int lock_status = buffer->Lock(kPixelBufferLockReadOnly);
  if (lock_status != kPixelBufferOk) return lock_status;
  GLenum upload_format = format;
  GLint upload_internal = internal_format;
  std::vector<uint8_t> converted;
  const uint8_t* pixels = buffer->BaseAddress(plane);
  int row_pixels = static_cast<int>(buffer->BytesPerRow(plane)) / bpp;
  if (format == kGlBgra) {
    converted.resize(static_cast<size_t>(width) * height * 4);
    libyuv::ARGBToABGR(pixels, static_cast<int>(buffer->BytesPerRow(plane)), converted.data(),
                       width * 4, width, height);
    pixels = converted.data();
    row_pixels = width;
    upload_format = GL_RGBA;
    upload_internal = GL_RGBA;
  }
  GLint saved_binding = 0, saved_unpack = 0, saved_row_length = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved_binding);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &saved_unpack);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &saved_row_length);
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_pixels);
  glTexImage2D(GL_TEXTURE_2D, 0, upload_internal, width, height, 0, upload_format, GL_UNSIGNED_BYTE,
               pixels);
  const GLenum error = glGetError();
  buffer->Unlock(kPixelBufferLockReadOnly);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, saved_row_length);
  glPixelStorei(GL_UNPACK_ALIGNMENT, saved_unpack);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved_binding));
  if (error != GL_NO_ERROR) {
    PLATFORM_LOG(LogLevel::kError, kTag, "texture upload failed %x", error);
    glDeleteTextures(1, &name);
    return kPixelBufferError;
  }
  std::unique_ptr<CacheTexture> texture(new CacheTexture());
  texture->shared_ = shared_;
  texture->buffer_.reset(buffer->Retain());
  texture->plane_ = plane;
  texture->name_ = name;
  texture->target_ = target;
  texture->format_ = format;
  *out = std::move(texture);
  return kPixelBufferOk;
}

void TextureCache::Flush() {
  std::vector<Released> released;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    released.swap(shared_->released);
  }
  for (Released& entry : released) glDeleteTextures(1, &entry.name);
}

size_t TextureCache::released_count() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->released.size();
}

}  // namespace platform
