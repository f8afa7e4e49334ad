// A pool of equal pixel buffers. A buffer handed out returns to the pool when its last
// reference goes, even after the pool itself is gone (it is then freed). An allocation
// threshold caps the buffers that may be out at once: past it the pool answers
// kPixelBufferWouldExceedAllocationThreshold instead of allocating.
#ifndef PLATFORM_GL_PIXEL_BUFFER_POOL_H_
#define PLATFORM_GL_PIXEL_BUFFER_POOL_H_

#include <cstdint>
#include <memory>

#include "platform/gl/gl_pixel_buffer.h"

namespace platform {

class PixelBufferPool {
 public:
  // Null for a format or size that GlPixelBuffer refuses. `minimum_buffer_count` buffers are
  // kept for reuse once they have been made.
  static std::unique_ptr<PixelBufferPool> Create(uint32_t format, int32_t width, int32_t height,
                                                 int32_t minimum_buffer_count);
  ~PixelBufferPool();

  // Hands out a buffer, reusing a returned one when there is one. `allocation_threshold` > 0
  // caps the buffers out at once.
  int32_t CreatePixelBuffer(int32_t allocation_threshold, std::shared_ptr<GlPixelBuffer>* out);

  int32_t outstanding() const;  // buffers handed out and not yet returned
  int32_t free_count() const;   // buffers waiting for reuse

  struct State;

 private:
  explicit PixelBufferPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_GL_PIXEL_BUFFER_POOL_H_
