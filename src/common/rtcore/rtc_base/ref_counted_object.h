// Adds an atomic reference count to any type. A new object starts at count 0; its creator
// takes the first reference with AddRef. The last Release deletes the object.
//
//   auto* block = new rtc::RefCountedObject<rtc::Buffer>(size);
//   block->AddRef();
//   ...
//   block->Release();
#ifndef COMMON_RTCORE_RTC_BASE_REF_COUNTED_OBJECT_H_
#define COMMON_RTCORE_RTC_BASE_REF_COUNTED_OBJECT_H_

#include <atomic>
#include <utility>

namespace rtc {

template <class T>
class RefCountedObject : public T {
 public:
  template <class... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

  virtual int AddRef() const { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

  virtual int Release() const {
    const int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }

  // True when the caller holds the only reference, so the object may be changed in place.
  virtual bool IsSoleOwner() const { return ref_count_.load(std::memory_order_acquire) == 1; }

 protected:
  virtual ~RefCountedObject() = default;

 private:
  mutable std::atomic<int> ref_count_{0};
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_REF_COUNTED_OBJECT_H_
