// A pixel buffer in memory that GL textures can be made from (see TextureCache): the
// stand-in for the platform's GPU-shareable pixel buffers. Planes live in one block; rows
// are padded to kRowAlignment bytes, so bytes per row may exceed the visible width.
// Shared ownership (std::shared_ptr) stands in for retain and release.
#ifndef PLATFORM_GL_GL_PIXEL_BUFFER_H_
#define PLATFORM_GL_GL_PIXEL_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// Pixel formats by their four-character codes.
constexpr uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA': bytes B, G, R, A
constexpr uint32_t kPixelFormatNV12 = 0x34323066;    // '420f': Y plane, interleaved CbCr
constexpr uint32_t kPixelFormatI420 = 0x79343230;    // 'y420': Y, Cb, Cr planes

class GlPixelBuffer {
 public:
  static constexpr size_t kRowAlignment = 64;
  static constexpr int32_t kLockReadOnly = 1;

  // Null for an unknown format or a size that is not positive.
  static std::unique_ptr<GlPixelBuffer> Create(uint32_t format, int32_t width, int32_t height);

  uint32_t format() const { return format_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t plane_count() const { return planes_.size(); }

  // Plane geometry; null or 0 for a plane that does not exist.
  uint8_t* BaseAddressOfPlane(size_t plane);
  size_t BytesPerRowOfPlane(size_t plane) const;
  int32_t WidthOfPlane(size_t plane) const;
  int32_t HeightOfPlane(size_t plane) const;
  // Bytes per pixel of a plane (4 for BGRA, 1 for luma, 2 for interleaved chroma).
  int32_t BytesPerPixelOfPlane(size_t plane) const;

  // Base-address locking, counted. Unlock without a lock is refused.
  int32_t Lock(int32_t flags);
  int32_t Unlock(int32_t flags);
  int32_t lock_count() const { return lock_count_.load(); }

 private:
  struct Plane {
    size_t offset;
    size_t bytes_per_row;
    int32_t width;
    int32_t height;
    int32_t bytes_per_pixel;
  };
  GlPixelBuffer() = default;

  uint32_t format_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<Plane> planes_;
  std::vector<uint8_t> data_;
  std::atomic<int32_t> lock_count_{0};
};

// Result codes of the pixel-buffer layer (the platform's values).
constexpr int32_t kPixelBufferSuccess = 0;
constexpr int32_t kPixelBufferError = -6660;
constexpr int32_t kPixelBufferInvalidArgument = -6661;
constexpr int32_t kPixelBufferAllocationFailed = -6662;
constexpr int32_t kPixelBufferWouldExceedAllocationThreshold = -6689;

}  // namespace platform

#endif  // PLATFORM_GL_GL_PIXEL_BUFFER_H_
