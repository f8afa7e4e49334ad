// Makes GL textures from pixel buffers: the stand-in for the platform's texture cache over
// GPU-shareable buffers. Creating a texture uploads the plane; a texture that is drawn into is
// copied back into its buffer with Download (glReadPixels), which the platform does
// implicitly. A released texture keeps its buffer until the next Flush, as the platform's
// cache does. The cache keeps released GL textures for reuse: a plane of the same size and
// format is uploaded into one (glTexSubImage2D, no new storage), and a buffer whose bytes are
// still those a kept texture holds (its seed has not moved since the upload or download) is
// not uploaded at all, as a render target's buffer that came back from the encoder. All
// calls run on the thread where the cache's context is current.
#ifndef PLATFORM_GL_TEXTURE_CACHE_H_
#define PLATFORM_GL_TEXTURE_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/video/pixel_buffer.h"

namespace platform {

class EglContext;

// GL_BGRA_EXT: the format of a BGRA buffer's plane (stored as RGBA in the texture).
constexpr uint32_t kGlBgra = 0x80E1;

// A part of a plane in its samples, rows counted from the buffer's first.
struct PlaneRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class CacheTexture {
 public:
  ~CacheTexture();  // back to the cache, which keeps it (and its buffer) until Flush
  CacheTexture(const CacheTexture&) = delete;
  CacheTexture& operator=(const CacheTexture&) = delete;

  uint32_t name() const { return name_; }
  uint32_t target() const { return target_; }
  PixelBuffer* buffer() const { return buffer_.get(); }

  // Copies what was drawn into the texture back into the buffer's plane. Only four-channel
  // planes can be read back; false otherwise or when the buffer cannot be locked.
  bool Download();

  struct Shared;

 private:
  friend class TextureCache;
  CacheTexture() = default;

  std::shared_ptr<Shared> shared_;
  PixelBufferPtr buffer_;
  int plane_ = 0;
  uint32_t name_ = 0;
  uint32_t target_ = 0;
  uint32_t format_ = 0;
  int width_ = 0;
  int height_ = 0;
  uint64_t seed_ = 0;  // the buffer's seed when the texture last matched its bytes; 0: never
};

class TextureCache {
 public:
  // kPixelBufferInvalidArgument when `context` is null or not current on this thread.
  static int32_t Create(EglContext* context, std::unique_ptr<TextureCache>* out);
  ~TextureCache();  // deletes every texture it made; the context must be current

  // Makes a texture of `plane` of `buffer` with the given size, format and type; format
  // kGlBgra takes a BGRA plane. The texture holds a reference to the buffer. With `needed`,
  // only that part of the plane is sure to be the buffer's in the texture (the rest may hold
  // anything), which saves uploading the rest. Status kPixelBufferOk or a kPixelBuffer* code
  // (kPixelBufferInvalidArgument for a part not inside the plane).
  int32_t CreateTextureFromImage(PixelBuffer* buffer, uint32_t target, int32_t internal_format,
                                 int32_t width, int32_t height, uint32_t format, uint32_t type,
                                 int plane, std::unique_ptr<CacheTexture>* out,
                                 const PlaneRect* needed = nullptr);

  // Drops released textures' buffer references and keeps the textures for reuse (up to a
  // few; the older ones are deleted).
  void Flush();
  size_t released_count() const;
  size_t kept_count() const { return kept_.size(); }
  // Uploads made so far: a texture made again for bytes it still holds makes none.
  int64_t upload_count() const { return uploads_; }

  // A released texture kept for reuse, and what it holds.
  struct Kept {
    uint32_t name = 0;
    int width = 0;
    int height = 0;
    uint32_t format = 0;
    int plane = 0;
    uint64_t seed = 0;  // of the buffer whose bytes it holds; 0: none known
  };

 private:
  TextureCache() = default;
  std::shared_ptr<CacheTexture::Shared> shared_;
  std::vector<Kept> kept_;          // oldest first
  std::vector<uint8_t> converted_;  // a BGRA plane in the texture's channel order
  int64_t uploads_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_GL_TEXTURE_CACHE_H_
