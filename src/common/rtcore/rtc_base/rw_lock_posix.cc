/*
 * Forwards the lock calls to one pthread lock; Create hands it out only after Init succeeded.
 */
#include "common/rtcore/rtc_base/rw_lock_posix.h"

namespace rtcore {

std::unique_ptr<RWLockWrapper> RWLockWrapper::Create() {
  auto lock = std::make_unique<RWLockPosix>();
  if (!lock->Init()) return nullptr;
  return lock;
}

RWLockPosix::~RWLockPosix() {
  // POSIX leaves destroying an uninitialised lock undefined, and Create drops the object when Init
  // fails.
  if (initialised_) pthread_rwlock_destroy(&lock_);
}

bool RWLockPosix::Init() {
  initialised_ = pthread_rwlock_init(&lock_, nullptr) == 0;
  return initialised_;
}

void RWLockPosix::LockWrite() { pthread_rwlock_wrlock(&lock_); }
void RWLockPosix::UnlockWrite() { pthread_rwlock_unlock(&lock_); }
void RWLockPosix::LockRead() { pthread_rwlock_rdlock(&lock_); }
void RWLockPosix::UnlockRead() { pthread_rwlock_unlock(&lock_); }

}  // namespace rtcore
