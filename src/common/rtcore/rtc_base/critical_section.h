// The recursive lock of the real-time runtime. An uncontended Enter/Leave is one atomic
// operation each; a contended Enter yields up to 3000 times before it sleeps on a semaphore,
// and the owner's final Leave hands the section to exactly one sleeper.
//
//   rtc::CriticalSection crit_;
//   { rtc::ScopedCriticalSection lock(&crit_); ... }
#ifndef COMMON_RTCORE_RTC_BASE_CRITICAL_SECTION_H_
#define COMMON_RTCORE_RTC_BASE_CRITICAL_SECTION_H_

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

namespace rtc {

class CriticalSection {
 public:
  CriticalSection();
  // The section must be free: destroying a held or waited-on section is not allowed.
  ~CriticalSection();

  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  // True when the caller now owns the section (free, or already owned by the caller).
  bool TryEnter();
  // Undoes one Enter or successful TryEnter; only the owner may call it.
  void Leave();

  // Holder's depth plus queued threads, for tests.
  int32_t LockQueueForTesting() const { return lock_queue_.load(); }

 private:
  bool OwnedByCaller(pthread_t self) const;

  std::atomic<int32_t> lock_queue_{0};  // recursion levels + threads queued on the semaphore
  int32_t recursion_ = 0;               // touched only by the owner
  sem_t semaphore_;
  // Atomic only so that the unsynchronised owner test is not a data race: a thread can find
  // its own reference here only while it is the owner.
  std::atomic<pthread_t> owning_thread_{0};
};

class ScopedCriticalSection {
 public:
  explicit ScopedCriticalSection(CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~ScopedCriticalSection() { cs_->Leave(); }

  ScopedCriticalSection(const ScopedCriticalSection&) = delete;
  ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;

 private:
  CriticalSection* const cs_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_CRITICAL_SECTION_H_
