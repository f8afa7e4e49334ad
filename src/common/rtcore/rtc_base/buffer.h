// Growable array that owns its storage: size (elements in use) <= capacity (allocated).
// Every operation that needs room goes through EnsureCapacityWithHeadroom, which grows by
// at least half of the capacity when asked for headroom so that repeated appends stay
// amortised. Moving a buffer leaves the source empty. Not thread-safe.
#ifndef COMMON_RTCORE_RTC_BASE_BUFFER_H_
#define COMMON_RTCORE_RTC_BASE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/rtcore/rtc_base/checks.h"

namespace rtc {

template <typename T>
class BufferT {
  static_assert(std::is_trivial<T>::value, "BufferT holds trivial elements only");

 public:
  BufferT() = default;
  explicit BufferT(size_t size) : BufferT(size, size) {}
  BufferT(size_t size, size_t capacity)
      : size_(size), capacity_(capacity < size ? size : capacity), data_(Allocate(capacity_)) {}
  BufferT(const T* data, size_t size) : BufferT(data, size, size) {}
  BufferT(const T* data, size_t size, size_t capacity) : BufferT(size, capacity) {
    if (size > 0) std::memcpy(data_.get(), data, size * sizeof(T));
  }

  BufferT(const BufferT&) = delete;
  BufferT& operator=(const BufferT&) = delete;
  BufferT(BufferT&& other) noexcept { *this = std::move(other); }
  BufferT& operator=(BufferT&& other) noexcept {
    if (this == &other) return *this;
    size_ = other.size_;
    capacity_ = other.capacity_;
    data_ = std::move(other.data_);
    other.size_ = 0;
    other.capacity_ = 0;
    return *this;
  }

  const T* data() const { return data_.get(); }
  T* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t index) {
    RTC_DCHECK_LT(index, size_);
    return data_[index];
  }
  const T& operator[](size_t index) const {
    RTC_DCHECK_LT(index, size_);
    return data_[index];
  }

  // Replaces the contents with a copy of `size` elements.
  void SetData(const T* data, size_t size) {
    size_ = 0;
    AppendData(data, size);
  }

  void AppendData(const T* data, size_t size) {
    if (size == 0) return;
    if (size_ + size > capacity_ && data >= data_.get() && data < data_.get() + size_) {
      // The source lies in our own storage, which growing would free before the copy.
      const size_t offset = static_cast<size_t>(data - data_.get());
      EnsureCapacityWithHeadroom(size_ + size, true);
      data = data_.get() + offset;
    } else {
      EnsureCapacityWithHeadroom(size_ + size, true);
    }
    std::memmove(data_.get() + size_, data, size * sizeof(T));
    size_ += size;
  }

  // New elements are not initialised.
  void SetSize(size_t size) {
    EnsureCapacityWithHeadroom(size, true);
    size_ = size;
  }

  // Exact fit: grows to `capacity` and no further.
  void EnsureCapacity(size_t capacity) { EnsureCapacityWithHeadroom(capacity, false); }

  // Size 0; the storage is kept.
  void Clear() { size_ = 0; }

  // Afterwards capacity >= `capacity`; size and contents are unchanged. With headroom the
  // new capacity is capacity + capacity / 2 when that exceeds the request.
  void EnsureCapacityWithHeadroom(size_t capacity, bool extra_headroom) {
    if (capacity <= capacity_) return;
    const size_t grown = capacity_ + capacity_ / 2;
    const size_t new_capacity = extra_headroom && grown > capacity ? grown : capacity;
    std::unique_ptr<T[]> new_data = Allocate(new_capacity);
    if (size_ > 0) std::memcpy(new_data.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(new_data);
    capacity_ = new_capacity;
  }

 private:
  static std::unique_ptr<T[]> Allocate(size_t capacity) {
    // Default-initialised: the new elements are not cleared.
    return capacity > 0 ? std::unique_ptr<T[]>(new T[capacity]) : nullptr;
  }

  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<T[]> data_;
};

using Buffer = BufferT<uint8_t>;

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_BUFFER_H_
