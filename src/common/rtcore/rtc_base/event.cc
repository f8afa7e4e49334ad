#include "common/rtcore/rtc_base/event.h"

#include "common/rtcore/rtc_base/checks.h"

namespace rtc {

Event::Event(bool manual_reset, bool initially_signaled)
    : manual_reset_(manual_reset), signaled_(initially_signaled) {
  RTC_CHECK(pthread_mutex_init(&event_mutex_, nullptr) == 0);
  // Deadlines run on the monotonic clock: on the wall clock a step of the system time would
  // stretch or cut every pending wait by the size of the step.
  pthread_condattr_t cond_attr;
  pthread_condattr_init(&cond_attr);
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
  RTC_CHECK(pthread_cond_init(&event_cond_, &cond_attr) == 0);
  pthread_condattr_destroy(&cond_attr);
}

Event::~Event() {
  pthread_mutex_destroy(&event_mutex_);
  pthread_cond_destroy(&event_cond_);
}

void Event::Set() {
  pthread_mutex_lock(&event_mutex_);
  signaled_ = true;
  pthread_cond_broadcast(&event_cond_);
  pthread_mutex_unlock(&event_mutex_);
}

void Event::Reset() {
  pthread_mutex_lock(&event_mutex_);
  signaled_ = false;
  pthread_mutex_unlock(&event_mutex_);
}

timespec Event::DeadlineAfter(const timespec& now, int32_t milliseconds) {
  timespec deadline;
  deadline.tv_sec = now.tv_sec + milliseconds / 1000;
  deadline.tv_nsec = now.tv_nsec + (milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }
  return deadline;
}

bool Event::Wait(int32_t milliseconds) {
  timespec deadline = {};
  if (milliseconds != kForever) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    deadline = DeadlineAfter(now, milliseconds < 0 ? 0 : milliseconds);
  }
  pthread_mutex_lock(&event_mutex_);
  int error = 0;
  while (!signaled_ && error == 0) {
    error = milliseconds == kForever
                ? pthread_cond_wait(&event_cond_, &event_mutex_)
                : pthread_cond_timedwait(&event_cond_, &event_mutex_, &deadline);
  }
  // A set that raced the time-out still counts.
  const bool signaled = signaled_;
  if (signaled && !manual_reset_) signaled_ = false;
  pthread_mutex_unlock(&event_mutex_);
  return signaled;
}

}  // namespace rtc
