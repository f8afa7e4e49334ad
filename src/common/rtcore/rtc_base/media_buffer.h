// Reference-counted payload of the media frame records. A frame creates its buffer over a
// malloc'ed block with one reference; the last Release destroys the buffer, which frees the
// bytes when it owns them.
//
//   avbase::ReferCountedObject<avbase::Buffer>* payload = avbase::NewBuffer(block, size);
//   payload->AddRef();   // a second holder
//   payload->Release();  // 1: others remain
//   payload->Release();  // 0: gone, block freed
#ifndef COMMON_RTCORE_RTC_BASE_MEDIA_BUFFER_H_
#define COMMON_RTCORE_RTC_BASE_MEDIA_BUFFER_H_

#include <atomic>
#include <cstdint>
#include <utility>

namespace avbase {

class ReferCountInterface {
 public:
  virtual void AddRef() = 0;
  // 0 when this was the last reference (the object is gone), 1 otherwise.
  virtual int Release() = 0;

 protected:
  virtual ~ReferCountInterface() = default;
};

// Adds an atomic count (starting at 0) to any ReferCountInterface type.
template <class T>
class ReferCountedObject : public T {
 public:
  template <class... Args>
  explicit ReferCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  ReferCountedObject(const ReferCountedObject&) = delete;
  ReferCountedObject& operator=(const ReferCountedObject&) = delete;

  void AddRef() override { ref_count_.fetch_add(1, std::memory_order_relaxed); }

  int Release() override {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
      return 0;
    }
    return 1;
  }

 protected:
  ~ReferCountedObject() override = default;

 private:
  std::atomic<int32_t> ref_count_{0};
};

// A byte block with a read offset. When `owns` is set the destructor frees the bytes: with
// delete[] when `is_array` is set, else with free.
class Buffer : public ReferCountInterface {
 public:
  Buffer(uint8_t* data, uint32_t size, uint32_t capacity, bool is_array, bool owns)
      : data_(data),
        size_(size),
        capacity_(capacity),
        is_array_(is_array ? 1 : 0),
        owns_(owns ? 1 : 0) {}

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() const { return data_; }
  uint32_t offset() const { return offset_; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  void set_offset(uint32_t offset) { offset_ = offset; }
  void set_size(uint32_t size) { size_ = size; }
  // data + offset, or null without data.
  uint8_t* Payload() const { return data_ ? data_ + offset_ : nullptr; }

 protected:
  ~Buffer() override;

 private:
  uint8_t* data_;
  uint32_t offset_ = 0;
  uint32_t size_;
  uint32_t capacity_;
  uint8_t is_array_;
  uint8_t owns_;
};

// A buffer over a malloc'ed block of `size` bytes that it owns (offset 0, capacity = size),
// with one reference held by the caller. A null block gives a buffer without data.
ReferCountedObject<Buffer>* NewBuffer(uint8_t* malloced, uint32_t size);

}  // namespace avbase

#endif  // COMMON_RTCORE_RTC_BASE_MEDIA_BUFFER_H_
