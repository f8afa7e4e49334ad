#include "common/rtcore/rtc_base/critical_section.h"

#include <sched.h>

#include <cerrno>

#include "common/rtcore/rtc_base/checks.h"

namespace rtc {
namespace {

constexpr int kMaxSpinYields = 3000;

}  // namespace

CriticalSection::CriticalSection() { RTC_CHECK(sem_init(&semaphore_, 0, 0) == 0); }

CriticalSection::~CriticalSection() {
  RTC_DCHECK_EQ(lock_queue_.load(), 0) << "destroying a held critical section";
  sem_destroy(&semaphore_);
}

bool CriticalSection::OwnedByCaller(pthread_t self) const {
  const pthread_t owner = owning_thread_.load(std::memory_order_relaxed);
  return owner != 0 && pthread_equal(owner, self);
}

void CriticalSection::Enter() {
  const pthread_t self = pthread_self();
  bool taken = false;
  for (int i = 0; i < kMaxSpinYields && !taken; ++i) {
    if (OwnedByCaller(self)) {
      lock_queue_.fetch_add(1);
      taken = true;
    } else {
      int32_t expected = 0;
      if (lock_queue_.load() == 0 && lock_queue_.compare_exchange_strong(expected, 1)) {
        taken = true;
      } else {
        sched_yield();
      }
    }
  }
  if (!taken && lock_queue_.fetch_add(1) + 1 >= 2) {
    // Queued: the owner's final Leave posts once for us and we own the section on wake-up.
    while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
    }
  }
  owning_thread_.store(self, std::memory_order_relaxed);
  ++recursion_;
}

bool CriticalSection::TryEnter() {
  const pthread_t self = pthread_self();
  if (OwnedByCaller(self)) {
    lock_queue_.fetch_add(1);
  } else {
    int32_t expected = 0;
    if (!lock_queue_.compare_exchange_strong(expected, 1)) return false;
    owning_thread_.store(self, std::memory_order_relaxed);
  }
  ++recursion_;
  return true;
}

void CriticalSection::Leave() {
  RTC_DCHECK(OwnedByCaller(pthread_self()));
  RTC_DCHECK_GT(recursion_, 0);
  const int32_t depth = --recursion_;  // read once: after the count drops it is the next owner's
  // Cleared before the count drops so the next owner never sees a stale reference to itself.
  if (depth == 0) owning_thread_.store(0, std::memory_order_relaxed);
  const int32_t queue = lock_queue_.fetch_sub(1) - 1;
  if (queue > 0 && depth == 0) sem_post(&semaphore_);
}

}  // namespace rtc
