/*
 * Each non-empty buffer holds one count on its block: copying adds a count, moving hands it over,
 * destruction releases it. MutableData and SetSize first swap a shared block for a private copy,
 * so other holders never see the change.
 */
#include "common/rtcore/rtc_base/shared_byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rtc {

SharedByteBuffer::Block* SharedByteBuffer::NewBlock(size_t size, size_t capacity) {
  // The block is owned through its reference count from here on.
  Block* block = new Block(size, capacity);
  block->AddRef();
  return block;
}

SharedByteBuffer::SharedByteBuffer(size_t size) {
  if (size > 0) buffer_ = NewBlock(size, size);
}

SharedByteBuffer::SharedByteBuffer(const SharedByteBuffer& other) : buffer_(other.buffer_) {
  if (buffer_) buffer_->AddRef();
}

SharedByteBuffer::SharedByteBuffer(SharedByteBuffer&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)) {}

SharedByteBuffer& SharedByteBuffer::operator=(const SharedByteBuffer& other) {
  // Covers self-assignment, two empty buffers and two holders of one block, where the counts are
  // already right.
  if (buffer_ == other.buffer_) return *this;
  if (other.buffer_) other.buffer_->AddRef();
  if (buffer_) buffer_->Release();
  buffer_ = other.buffer_;
  return *this;
}

SharedByteBuffer& SharedByteBuffer::operator=(SharedByteBuffer&& other) noexcept {
  // Without this check a self-move would release the block and then keep a pointer to it.
  if (this == &other) return *this;
  if (buffer_) buffer_->Release();
  buffer_ = std::exchange(other.buffer_, nullptr);
  return *this;
}

SharedByteBuffer::~SharedByteBuffer() {
  if (buffer_) buffer_->Release();
}

uint8_t* SharedByteBuffer::MutableData() {
  if (!buffer_) return nullptr;
  DetachIfShared(buffer_->capacity());
  return buffer_->data();
}

void SharedByteBuffer::SetSize(size_t size) {
  if (!buffer_) {
    if (size > 0) buffer_ = NewBlock(size, size);
    return;
  }
  if (!buffer_->IsSoleOwner()) {
    // Copies just the bytes that survive: shrinking a shared 10 to 4 copies 4 and keeps capacity
    // 10.
    const size_t kept = std::min(buffer_->size(), size);
    Block* block = NewBlock(kept, std::max({buffer_->capacity(), size, kept}));
    if (kept > 0) std::memcpy(block->data(), buffer_->data(), kept);
    buffer_->Release();
    buffer_ = block;
  }
  buffer_->SetSize(size);
}

void SharedByteBuffer::DetachIfShared(size_t capacity) {
  if (!buffer_ || buffer_->IsSoleOwner()) return;
  const size_t size = buffer_->size();
  Block* block = NewBlock(size, std::max(size, capacity));
  if (size > 0) std::memcpy(block->data(), buffer_->data(), size);
  // Released only after the copy, since this count keeps the source bytes alive.
  buffer_->Release();
  buffer_ = block;
}

}  // namespace rtc
