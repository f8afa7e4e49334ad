/*
 * Uploads planes of pixel buffers into GL textures and recycles the texture names, skipping the
 * upload when the bytes have not changed. A CacheTexture that is destroyed puts its name, shape,
 * seed and buffer reference on a list shared with the cache. Flush, which CreateTextureFromImage
 * also runs, moves those entries into kept_, where the next texture is looked for. The seed ties
 * the steps together: it is recorded after a whole upload or a Download, and compared with the
 * buffer's present seed later. The mutex covers just the shared list, not kept_ or the GL calls.
 */
#include "platform/gl/texture_cache.h"

#include <GLES3/gl3.h>

#include <mutex>
#include <vector>

#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_work.h"
#include "platform/gl/read_pixels.h"
#include "platform/system/platform_log.h"

namespace platform {
namespace {

constexpr char kTag[] = "TextureCache";
// Released textures kept for reuse: enough for a camera's two planes and a render target's
// buffers in flight.
constexpr size_t kMaxKept = 6;

// Kept has no buffer reference of its own, so the buffer travels beside it until Flush lets it go.
struct Released {
  TextureCache::Kept texture;
  PixelBufferPtr buffer;
};

}  // namespace

// Owned jointly by the cache and its textures through shared_ptr, so the list lives as long as its
// last user.
struct CacheTexture::Shared {
  std::mutex mutex;
  std::vector<Released> released;
};

// Makes no GL call: the name is only handed over, and the cache reuses or deletes it later.
CacheTexture::~CacheTexture() {
  if (!shared_) return;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->released.push_back(
      {{name_, width_, height_, format_, plane_, seed_}, std::move(buffer_)});
}

bool CacheTexture::Download() {
  // The read-back writes four bytes per pixel, so a plane with smaller samples would be overrun.
  if (!buffer_ || buffer_->BytesPerSample(plane_) != 4 || target_ != GL_TEXTURE_2D) {
    return false;
  }
  const int width = buffer_->PlaneWidth(plane_);
  const int height = buffer_->PlaneHeight(plane_);
  if (buffer_->Lock(kPixelBufferLockReadWrite) != kPixelBufferOk) return false;
  // Straight into the buffer; a BGRA plane has its channels swapped in place afterwards.
  uint8_t* dst = buffer_->BaseAddress(plane_);
  const int dst_stride = static_cast<int>(buffer_->BytesPerRow(plane_));
  const bool read = ReadPixelsRgba(GL_TEXTURE_2D, name_, width, height, dst, dst_stride);
  // Memory holds B, G, R, A; the texture holds R, G, B, A.
  if (read && format_ == kGlBgra) {
    // libyuv names channels from the high byte of a little-endian word, so its ABGR is R, G, B, A
    // in memory. The bytes 10 20 30 255 become 30 20 10 255.
    libyuv::ABGRToARGB(dst, dst_stride, dst, dst_stride, width, height);
  }
  // Unlocked before the seed is asked for, since it reads 0 while the buffer may be written. A
  // failed read stores 0, which never matches in CreateTextureFromImage.
  buffer_->Unlock(kPixelBufferLockReadWrite);
  // The buffer's bytes are now the texture's, until someone writes them.
  seed_ = read ? buffer_->Seed() : 0;
  return read;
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

TextureCache::~TextureCache() {
  // Brings textures still on the shared list into kept_, so the loop deletes them as well.
  Flush();
  for (const Kept& kept : kept_) glDeleteTextures(1, &kept.name);
}

// Either hands out a kept texture that already holds the plane, or uploads into a kept one of the
// same shape, or into a new one if there is none. On failure `*out` is null, because it is reset
// before the other checks.
int32_t TextureCache::CreateTextureFromImage(PixelBuffer* buffer, uint32_t target,
                                             int32_t internal_format, int32_t width, int32_t height,
                                             uint32_t format, uint32_t type, int plane,
                                             std::unique_ptr<CacheTexture>* out,
                                             const PlaneRect* needed) {
  if (!out) return kPixelBufferInvalidArgument;
  out->reset();
  if (!buffer || plane < 0 || plane >= buffer->PlaneCount() || target != GL_TEXTURE_2D ||
      type != GL_UNSIGNED_BYTE || width != buffer->PlaneWidth(plane) ||
      height != buffer->PlaneHeight(plane)) {
    return kPixelBufferInvalidArgument;
  }
  const PlaneRect part = needed ? *needed : PlaneRect{0, 0, width, height};
  if (part.x < 0 || part.y < 0 || part.width < 1 || part.height < 1 ||
      part.x + part.width > width || part.y + part.height > height) {
    return kPixelBufferInvalidArgument;
  }
  const bool whole = part.width == width && part.height == height;
  const int bpp = buffer->BytesPerSample(plane);
  if (format == kGlBgra && bpp != 4) return kPixelBufferInvalidArgument;
  const int lock_status = buffer->Lock(kPixelBufferLockReadOnly);
  if (lock_status != kPixelBufferOk) return lock_status;
  // Runs before the search so that a texture released just before this call can be reused by it.
  Flush();
  // 0 while someone may be writing the bytes: then they are uploaded whatever was kept.
  const uint64_t seed = buffer->Seed();
  auto same_shape = [&](const Kept& kept) {
    return kept.width == width && kept.height == height && kept.format == format;
  };
  // A texture with the same bytes wins; otherwise the first of the same shape, the oldest, is
  // overwritten. With kept seeds 5, 7 and 9 of one shape and plane, a buffer at seed 7 takes the
  // second and one at seed 8 takes the first.
  auto reuse = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (!same_shape(*it)) continue;
    if (seed != 0 && it->seed == seed && it->plane == plane) {
      reuse = it;
      break;
    }
    if (reuse == kept_.end()) reuse = it;
  }
  // A match means the whole plane is there, since a partial upload records seed 0. A request for a
  // part can therefore use it too.
  const bool current =
      reuse != kept_.end() && seed != 0 && reuse->seed == seed && reuse->plane == plane;
  GLuint name = 0;
  if (reuse != kept_.end()) {
    name = reuse->name;
    // Taken out of the pool so that no two CacheTextures share a name. The iterator is invalid
    // from here on, which is why `current` and `name` are read first.
    kept_.erase(reuse);
  }
  GLenum error = GL_NO_ERROR;
  if (!current) {
    GLenum upload_format = format;
    GLint upload_internal = internal_format;
    const size_t row_bytes = buffer->BytesPerRow(plane);
    // With rows of 5120 bytes and 4 bytes per sample, a part at (16, 8) starts 8 x 5120 + 16 x 4 =
    // 41024 bytes in.
    const uint8_t* pixels =
        buffer->BaseAddress(plane) + part.y * row_bytes + static_cast<size_t>(part.x) * bpp;
    int row_pixels = static_cast<int>(row_bytes) / bpp;
    // Only the needed part is converted, and it lands tightly packed, so the row length becomes
    // the part's width instead of the buffer's.
    if (format == kGlBgra) {
      converted_.resize(static_cast<size_t>(part.width) * part.height * 4);
      libyuv::ARGBToABGR(pixels, static_cast<int>(row_bytes), converted_.data(), part.width * 4,
                         part.width, part.height);
      pixels = converted_.data();
      row_pixels = part.width;
      upload_format = GL_RGBA;
      upload_internal = GL_RGBA;
    }
    GLint saved_binding = 0, saved_unpack = 0, saved_row_length = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved_binding);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &saved_unpack);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &saved_row_length);
    const bool fresh = name == 0;
    if (fresh) glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Rows of a plane with one or two bytes per sample need not start on a multiple of 4, which GL
    // assumes by default.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_pixels);
    // A new texture gets its storage with the plane, or without when only a part is needed.
    if (fresh) {
      glTexImage2D(GL_TEXTURE_2D, 0, upload_internal, width, height, 0, upload_format,
                   GL_UNSIGNED_BYTE, whole ? pixels : nullptr);
    }
    // Skipped only for a new texture whose storage call already carried the whole plane. A new one
    // with a part gets both calls, a reused one just this.
    if (!fresh || !whole) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, part.x, part.y, part.width, part.height, upload_format,
                      GL_UNSIGNED_BYTE, pixels);
    }
    error = glGetError();
    ++uploads_;
    CountGlUpload(int64_t{part.width} * part.height);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, saved_row_length);
    glPixelStorei(GL_UNPACK_ALIGNMENT, saved_unpack);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved_binding));
  }
  buffer->Unlock(kPixelBufferLockReadOnly);
  // The name is no longer in kept_ and no CacheTexture owns it yet, so it has to be deleted here.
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
  texture->width_ = width;
  texture->height_ = height;
  // A part uploaded leaves the rest of the texture unlike the buffer: never taken as current.
  texture->seed_ = current || whole ? seed : 0;
  *out = std::move(texture);
  return kPixelBufferOk;
}

void TextureCache::Flush() {
  // The list is swapped out under the lock and worked on outside it, so GL deletions and buffer
  // releases do not hold up a texture being destroyed.
  std::vector<Released> released;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    released.swap(shared_->released);
  }
  for (Released& entry : released) kept_.push_back(entry.texture);
  // The buffer references go with `released`.
  if (kept_.size() > kMaxKept) {
    // With 8 kept and a limit of 6 the excess is 2, and the first two, the oldest, are deleted.
    const auto excess = static_cast<std::ptrdiff_t>(kept_.size() - kMaxKept);
    for (auto it = kept_.begin(); it != kept_.begin() + excess; ++it) {
      glDeleteTextures(1, &it->name);
    }
    kept_.erase(kept_.begin(), kept_.begin() + excess);
  }
}

size_t TextureCache::released_count() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->released.size();
}

}  // namespace platform
