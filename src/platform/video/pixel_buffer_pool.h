// Stand-in for the platform's pixel-buffer pool: hands out buffers of one format and size,
// recycling those that only the pool still holds. Thread-safe. Tests can make every later
// CreatePixelBuffer of a pool fail.
#ifndef PLATFORM_VIDEO_PIXEL_BUFFER_POOL_H_
#define PLATFORM_VIDEO_PIXEL_BUFFER_POOL_H_

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/video/pixel_buffer.h"

namespace platform {

constexpr int kPixelBufferPoolOk = 0;
constexpr int kPixelBufferPoolAllocationFailed = -6662;  // no buffer (bad size or test control)

class PixelBufferPool {
 public:
  PixelBufferPool(PixelFormat format, int width, int height);
  ~PixelBufferPool();

  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // On success `*buffer` holds one reference for the caller; on failure it is null.
  int CreatePixelBuffer(PixelBuffer** buffer);

  PixelFormat Format() const { return format_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Buffers the pool holds (in use or free).
  size_t BufferCount() const;

  // Test control: refuse every later CreatePixelBuffer.
  void SetAllocationFailure(bool fail) { fail_.store(fail, std::memory_order_release); }

 private:
  const PixelFormat format_;
  const int width_;
  const int height_;
  std::atomic<bool> fail_{false};
  mutable std::mutex mutex_;
  std::vector<PixelBuffer*> buffers_;  // one pool reference each
};

}  // namespace platform

#endif  // PLATFORM_VIDEO_PIXEL_BUFFER_POOL_H_
