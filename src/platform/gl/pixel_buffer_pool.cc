/*
 * Recycles equally sized pixel buffers through a mutex-guarded free list. CreatePixelBuffer takes
 * a returned buffer or allocates one, and wraps it in a shared_ptr whose deleter brings it back.
 * The shared State carries the list and the count of buffers out, so the deleter can tell whether
 * the pool still exists.
 */
#include "platform/gl/pixel_buffer_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

struct PixelBufferPool::State {
  uint32_t format;
  int32_t width;
  int32_t height;
  int32_t minimum_buffer_count;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<GlPixelBuffer>> free_buffers;
  int32_t outstanding = 0;
};

std::unique_ptr<PixelBufferPool> PixelBufferPool::Create(uint32_t format, int32_t width,
                                                         int32_t height,
                                                         int32_t minimum_buffer_count) {
  // A trial buffer is made and dropped at once, just to let GlPixelBuffer judge the format and
  // size.
  if (!GlPixelBuffer::Create(format, width, height)) return nullptr;
  auto state = std::make_shared<State>();
  state->format = format;
  state->width = width;
  state->height = height;
  state->minimum_buffer_count = minimum_buffer_count;
  return std::unique_ptr<PixelBufferPool>(new PixelBufferPool(std::move(state)));
}

PixelBufferPool::~PixelBufferPool() = default;

int32_t PixelBufferPool::CreatePixelBuffer(int32_t allocation_threshold,
                                           std::shared_ptr<GlPixelBuffer>* out) {
  if (!out) return kPixelBufferInvalidArgument;
  out->reset();
  std::unique_ptr<GlPixelBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (allocation_threshold > 0 && state_->outstanding >= allocation_threshold) {
      return kPixelBufferWouldExceedAllocationThreshold;
    }
    // A reused buffer still holds its previous pixels, unlike a new one, which is zeroed.
    if (!state_->free_buffers.empty()) {
      buffer = std::move(state_->free_buffers.back());
      state_->free_buffers.pop_back();
    }
    // Counted under the same lock as the threshold check, before the allocation outside it, so
    // parallel callers cannot exceed the cap together. A failed allocation takes the count back.
    ++state_->outstanding;
  }
  if (!buffer) buffer = GlPixelBuffer::Create(state_->format, state_->width, state_->height);
  if (!buffer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->outstanding;
    return kPixelBufferAllocationFailed;
  }
  // Weak, so buffers still out do not keep the free list alive after the pool is gone.
  std::weak_ptr<State> weak_state = state_;
  *out = std::shared_ptr<GlPixelBuffer>(buffer.release(), [weak_state](GlPixelBuffer* raw) {
    // Declared before the lock, so a buffer that is not kept is freed after the mutex is released.
    std::unique_ptr<GlPixelBuffer> returned(raw);
    if (std::shared_ptr<State> state = weak_state.lock()) {
      std::lock_guard<std::mutex> lock(state->mutex);
      --state->outstanding;
      // At least one buffer is kept even when the minimum is 0; with a minimum of 3, a fourth
      // returned buffer is freed.
      if (static_cast<int32_t>(state->free_buffers.size()) <
          std::max(state->minimum_buffer_count, 1)) {
        state->free_buffers.push_back(std::move(returned));
      }
    }
  });
  return kPixelBufferSuccess;
}

int32_t PixelBufferPool::outstanding() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->outstanding;
}

int32_t PixelBufferPool::free_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int32_t>(state_->free_buffers.size());
}

}  // namespace platform
