// Copy-on-write byte buffer of RTP packets. Copies share one reference-counted block
// (copying costs one atomic increment); a writer makes the block private first when
// another buffer still refers to it. An empty buffer holds no block.
//
// A single SharedByteBuffer belongs to one thread; copies may live on different threads.
#ifndef COMMON_RTCORE_RTC_BASE_SHARED_BYTE_BUFFER_H_
#define COMMON_RTCORE_RTC_BASE_SHARED_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "common/rtcore/rtc_base/buffer.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"

namespace rtc {

class SharedByteBuffer {
 public:
  SharedByteBuffer() = default;
  // A block of `size` bytes (not initialised); none for 0.
  explicit SharedByteBuffer(size_t size);
  SharedByteBuffer(const SharedByteBuffer& other);
  SharedByteBuffer(SharedByteBuffer&& other) noexcept;
  SharedByteBuffer& operator=(const SharedByteBuffer& other);
  SharedByteBuffer& operator=(SharedByteBuffer&& other) noexcept;
  ~SharedByteBuffer();

  // Read access never copies. Null, 0 and 0 without a block.
  const uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }
  size_t size() const { return buffer_ ? buffer_->size() : 0; }
  size_t capacity() const { return buffer_ ? buffer_->capacity() : 0; }

  // Write access: makes the block private first.
  uint8_t* MutableData();

  // Resizes, making the block private first; new bytes are not initialised.
  void SetSize(size_t size);

  // When other buffers share the block, replaces it by a private copy of capacity
  // max(size, `capacity`). A private block is left alone.
  void DetachIfShared(size_t capacity);

  // True when this buffer and `other` refer to the same block (for tests and statistics).
  bool SharesBlockWith(const SharedByteBuffer& other) const {
    return buffer_ != nullptr && buffer_ == other.buffer_;
  }

 private:
  using Block = RefCountedObject<Buffer>;

  static Block* NewBlock(size_t size, size_t capacity);

  Block* buffer_ = nullptr;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_SHARED_BYTE_BUFFER_H_
