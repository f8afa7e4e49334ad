#include "platform/video/pixel_buffer_pool.h"

namespace platform {
namespace {

// Buffers kept beyond this many are handed out but not recycled.
constexpr size_t kMaxPooledBuffers = 16;

}  // namespace

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height) {}

PixelBufferPool::~PixelBufferPool() {
  for (PixelBuffer* buffer : buffers_) buffer->Release();
}

int PixelBufferPool::CreatePixelBuffer(PixelBuffer** buffer) {
  *buffer = nullptr;
  if (fail_.load(std::memory_order_acquire)) return kPixelBufferPoolAllocationFailed;
  std::lock_guard<std::mutex> lock(mutex_);
  for (PixelBuffer* pooled : buffers_) {
    // Only the pool holds it, and only the pool (under the lock) hands it out again.
    if (pooled->RetainCount() == 1) {
      *buffer = pooled->Retain();
      return kPixelBufferPoolOk;
    }
  }
  PixelBuffer* created = PixelBuffer::Create(format_, width_, height_);
  if (created == nullptr) return kPixelBufferPoolAllocationFailed;
  if (buffers_.size() < kMaxPooledBuffers) buffers_.push_back(created->Retain());
  *buffer = created;
  return kPixelBufferPoolOk;
}

size_t PixelBufferPool::BufferCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffers_.size();
}

}  // namespace platform
