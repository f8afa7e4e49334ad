// Abstract reader-writer lock; its one implementation wraps a POSIX reader-writer lock.
#ifndef COMMON_RTCORE_RTC_BASE_RW_LOCK_WRAPPER_H_
#define COMMON_RTCORE_RTC_BASE_RW_LOCK_WRAPPER_H_

#include <memory>

namespace rtcore {

class RWLockWrapper {
 public:
  // Null when the lock cannot be initialised; callers must handle it.
  static std::unique_ptr<RWLockWrapper> Create();
  virtual ~RWLockWrapper() = default;

  virtual void LockWrite() = 0;
  virtual void UnlockWrite() = 0;
  virtual void LockRead() = 0;
  virtual void UnlockRead() = 0;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_RW_LOCK_WRAPPER_H_
