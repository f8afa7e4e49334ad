// A waitable event on a mutex and condition variable. Set wakes every waiter; an auto-reset
// event lets exactly one of them through and clears itself, a manual-reset event stays set
// until Reset.
#ifndef COMMON_RTCORE_RTC_BASE_EVENT_H_
#define COMMON_RTCORE_RTC_BASE_EVENT_H_

#include <pthread.h>

#include <cstdint>
#include <ctime>

namespace rtc {

class Event {
 public:
  static constexpr int32_t kForever = -1;

  Event(bool manual_reset, bool initially_signaled);
  ~Event();

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits up to `milliseconds` (kForever: without limit). True when the event was or became
  // signalled; false when the time ran out or the wait failed.
  bool Wait(int32_t milliseconds);

  // Absolute deadline `milliseconds` after `now`, nanoseconds carried into the seconds.
  static timespec DeadlineAfter(const timespec& now, int32_t milliseconds);

 private:
  pthread_mutex_t event_mutex_;
  pthread_cond_t event_cond_;
  const bool manual_reset_;
  bool signaled_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_EVENT_H_
