// The POSIX reader-writer lock behind rtcore::RWLockWrapper.
#ifndef COMMON_RTCORE_RTC_BASE_RW_LOCK_POSIX_H_
#define COMMON_RTCORE_RTC_BASE_RW_LOCK_POSIX_H_

#include <pthread.h>

#include "common/rtcore/rtc_base/rw_lock_wrapper.h"

namespace rtcore {

class RWLockPosix : public RWLockWrapper {
 public:
  RWLockPosix() = default;
  ~RWLockPosix() override;

  // False when the lock could not be initialised; the object is then unusable.
  bool Init();

  void LockWrite() override;
  void UnlockWrite() override;
  void LockRead() override;
  void UnlockRead() override;

 private:
  pthread_rwlock_t lock_ = {};
  bool initialised_ = false;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_RW_LOCK_POSIX_H_
