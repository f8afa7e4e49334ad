/*
 * Hands out pixel buffers of one format and size and reuses those that come back. The pool keeps
 * its own reference to each buffer, so no return call exists: a buffer is free again once its
 * users have released theirs and the count is back at 1. A mutex guards the list while buffers are
 * counted, chosen, added and trimmed.
 */
#include "platform/video/pixel_buffer_pool.h"

#include <algorithm>

namespace platform {
namespace {

// Only the pool holds it: nobody else can take a reference any more, so the answer stays.
bool IsReturned(const PixelBufferPtr& buffer) { return buffer->RetainCount() == 1; }

}  // namespace

std::unique_ptr<PixelBufferPool> PixelBufferPool::Create(PixelFormat format, int32_t width,
                                                         int32_t height,
                                                         int32_t minimum_buffer_count) {
  // Making one buffer up front rejects a bad format or size here, and the buffer becomes the first
  // free one.
  PixelBufferPtr first(PixelBuffer::Create(format, width, height, kRowAlignment));
  if (!first) return nullptr;
  std::unique_ptr<PixelBufferPool> pool(
      new PixelBufferPool(format, width, height, minimum_buffer_count));
  pool->buffers_.push_back(std::move(first));
  return pool;
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int32_t width, int32_t height,
                                 int32_t minimum_buffer_count)
    : format_(format),
      width_(width),
      height_(height),
      minimum_buffer_count_(std::max(minimum_buffer_count, 1)) {}

// Drops just the pool's references; buffers still in use live on until their users release them.
PixelBufferPool::~PixelBufferPool() = default;

int32_t PixelBufferPool::CreatePixelBuffer(int32_t allocation_threshold, PixelBufferPtr* out) {
  if (!out) return kPixelBufferInvalidArgument;
  // Drops the caller's old buffer first, so one from this pool can count as returned below. On
  // failure the output stays null.
  out->reset();
  std::lock_guard<std::mutex> lock(mutex_);
  PixelBuffer* reuse = nullptr;
  int32_t outstanding = 0;
  for (const PixelBufferPtr& buffer : buffers_) {
    if (!IsReturned(buffer)) {
      ++outstanding;
    } else if (!reuse) {
      reuse = buffer.get();
    }
  }
  // Zero or less means no limit. With a threshold of 3 and three buffers in use the call is
  // refused, even if a free one exists.
  if (allocation_threshold > 0 && outstanding >= allocation_threshold) {
    return kPixelBufferWouldExceedAllocationThreshold;
  }
  if (!reuse) {
    PixelBufferPtr made(PixelBuffer::Create(format_, width_, height_, kRowAlignment));
    if (!made) return kPixelBufferAllocationFailed;
    reuse = made.get();
    buffers_.push_back(std::move(made));
  }
  // The second reference must be taken before trimming, or the chosen buffer would still look free
  // and could be erased.
  out->reset(reuse->Retain());
  TrimFreeBuffers();
  return kPixelBufferOk;
}

// Expects mutex_ to be held by the caller.
void PixelBufferPool::TrimFreeBuffers() {
  int32_t kept = 0;
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    // Buffers in use are skipped without counting. With a minimum of 2 and four free ones, the
    // first two stay and the other two are erased.
    if (IsReturned(*it) && ++kept > minimum_buffer_count_) {
      it = buffers_.erase(it);
    } else {
      ++it;
    }
  }
}

int32_t PixelBufferPool::outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(
      std::count_if(buffers_.begin(), buffers_.end(),
                    [](const PixelBufferPtr& buffer) { return !IsReturned(buffer); }));
}

int32_t PixelBufferPool::free_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(std::count_if(buffers_.begin(), buffers_.end(), IsReturned));
}

}  // namespace platform
