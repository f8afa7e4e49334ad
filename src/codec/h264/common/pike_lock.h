// A mutex as an object, and a scope that holds one.
#ifndef CODEC_H264_COMMON_PIKE_LOCK_H_
#define CODEC_H264_COMMON_PIKE_LOCK_H_

#include "codec/h264/common/pike_thread_lib.h"

namespace PikeCommon {

// The mutex gets default attributes, so a thread that already holds it must not lock it again.
// Copying is deleted because a pthread mutex cannot be duplicated.
class CPikeLock {
 public:
  CPikeLock() { PikeMutexInit(&mutex_); }
  virtual ~CPikeLock() { PikeMutexDestroy(&mutex_); }
  CPikeLock(const CPikeLock&) = delete;
  CPikeLock& operator=(const CPikeLock&) = delete;

  int32_t Lock() { return PikeMutexLock(&mutex_); }
  int32_t Unlock() { return PikeMutexUnlock(&mutex_); }

 private:
  PikeMutex mutex_;
};

// Used as a local, it unlocks on early returns too. The lock must be non-null and outlive the
// scope.
class CPikeAutoLock {
 public:
  explicit CPikeAutoLock(CPikeLock* lock) : lock_(lock) { lock_->Lock(); }
  ~CPikeAutoLock() { lock_->Unlock(); }
  CPikeAutoLock(const CPikeAutoLock&) = delete;
  CPikeAutoLock& operator=(const CPikeAutoLock&) = delete;

 private:
  CPikeLock* lock_;
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_PIKE_LOCK_H_
