// A pool of equal pixel buffers. The pool keeps a reference to every buffer it made; a buffer
// is back for reuse once the pool's is the only reference left, and a buffer that outlives
// the pool is freed by its last holder. An allocation threshold caps the buffers that may be
// out at once: past it the pool answers kPixelBufferWouldExceedAllocationThreshold instead of
// allocating.
#ifndef PLATFORM_VIDEO_PIXEL_BUFFER_POOL_H_
#define PLATFORM_VIDEO_PIXEL_BUFFER_POOL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/video/pixel_buffer.h"

namespace platform {

class PixelBufferPool {
 public:
  // Rows of the pool's buffers are padded to this many bytes, as the GPU wants them.
  static constexpr int kRowAlignment = 64;

  // Null for a format or size that PixelBuffer refuses. `minimum_buffer_count` buffers are
  // kept for reuse once they have been made.
  static std::unique_ptr<PixelBufferPool> Create(PixelFormat format, int32_t width, int32_t height,
                                                 int32_t minimum_buffer_count);
  ~PixelBufferPool();

  // Hands out a buffer (one reference in `out`), reusing a returned one when there is one.
  // `allocation_threshold` > 0 caps the buffers out at once. kPixelBufferOk or a
  // kPixelBuffer* code, with `out` empty.
  int32_t CreatePixelBuffer(int32_t allocation_threshold, PixelBufferPtr* out);

  int32_t outstanding() const;  // buffers handed out and not yet returned
  int32_t free_count() const;   // buffers waiting for reuse

 private:
  PixelBufferPool(PixelFormat format, int32_t width, int32_t height, int32_t minimum_buffer_count);
  // Lets go of returned buffers past the minimum count. Called with the mutex held.
  void TrimFreeBuffers();

  const PixelFormat format_;
  const int32_t width_;
  const int32_t height_;
  const int32_t minimum_buffer_count_;
  mutable std::mutex mutex_;
  std::vector<PixelBufferPtr> buffers_;  // every buffer made and not let go
};

}  // namespace platform

#endif  // PLATFORM_VIDEO_PIXEL_BUFFER_POOL_H_
