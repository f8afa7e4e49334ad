/*
 * Builds planar pixel buffers in a single zeroed block and answers questions about their layout.
 * Create first lists the planes of the format, then walks them in order to assign padded row sizes
 * and offsets; the accessors only read that table. The lock count is bookkeeping and does not
 * guard access to the bytes.
 */
#include "platform/gl/gl_pixel_buffer.h"

namespace platform {
namespace {

// Rounds up to the next multiple of kRowAlignment: 100 bytes become 163 / 64 * 64 = 128, while 64
// stay 64.
size_t AlignRow(size_t bytes) {
  return (bytes + GlPixelBuffer::kRowAlignment - 1) / GlPixelBuffer::kRowAlignment *
         GlPixelBuffer::kRowAlignment;
}

}  // namespace

std::unique_ptr<GlPixelBuffer> GlPixelBuffer::Create(uint32_t format, int32_t width,
                                                     int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  std::unique_ptr<GlPixelBuffer> buffer(new GlPixelBuffer());
  buffer->format_ = format;
  buffer->width_ = width;
  buffer->height_ = height;
  // Chroma is halved rounding up, so odd sizes keep their last column and row: 5x3 gives 3x2.
  const int32_t cw = (width + 1) / 2;
  const int32_t ch = (height + 1) / 2;
  switch (format) {
    case kPixelFormat32BGRA:
      buffer->planes_.push_back({0, 0, width, height, 4});
      break;
    case kPixelFormatNV12:
      buffer->planes_.push_back({0, 0, width, height, 1});
      buffer->planes_.push_back({0, 0, cw, ch, 2});
      break;
    case kPixelFormatI420:
      buffer->planes_.push_back({0, 0, width, height, 1});
      buffer->planes_.push_back({0, 0, cw, ch, 1});
      buffer->planes_.push_back({0, 0, cw, ch, 1});
      break;
    default:
      return nullptr;
  }
  // For NV12 at 100x50, luma takes 128 * 50 = 6400 bytes; chroma, 50x25 at 2 bytes, starts at 6400
  // and takes 128 * 25 = 3200, 9600 in total.
  size_t offset = 0;
  for (Plane& plane : buffer->planes_) {
    plane.offset = offset;
    plane.bytes_per_row = AlignRow(static_cast<size_t>(plane.width) * plane.bytes_per_pixel);
    offset += plane.bytes_per_row * plane.height;
  }
  buffer->data_.assign(offset, 0);
  return buffer;
}

uint8_t* GlPixelBuffer::BaseAddressOfPlane(size_t plane) {
  return plane < planes_.size() ? data_.data() + planes_[plane].offset : nullptr;
}

size_t GlPixelBuffer::BytesPerRowOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytes_per_row : 0;
}

int32_t GlPixelBuffer::WidthOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].width : 0;
}

int32_t GlPixelBuffer::HeightOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].height : 0;
}

int32_t GlPixelBuffer::BytesPerPixelOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytes_per_pixel : 0;
}

int32_t GlPixelBuffer::Lock(int32_t /*flags*/) {
  lock_count_.fetch_add(1);
  return kPixelBufferSuccess;
}

int32_t GlPixelBuffer::Unlock(int32_t /*flags*/) {
  int32_t count = lock_count_.load();
  // A failed exchange reloads count, so the test for a positive value is repeated and racing
  // unlocks cannot push it below zero.
  while (count > 0) {
    if (lock_count_.compare_exchange_weak(count, count - 1)) return kPixelBufferSuccess;
  }
  return kPixelBufferError;
}

}  // namespace platform
