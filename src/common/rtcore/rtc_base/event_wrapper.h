// Abstract event of the periodic processing threads; its one implementation is an auto-reset
// rtc::Event that starts unsignalled.
#ifndef COMMON_RTCORE_RTC_BASE_EVENT_WRAPPER_H_
#define COMMON_RTCORE_RTC_BASE_EVENT_WRAPPER_H_

#include <memory>

namespace rtcore {

enum EventTypeWrapper { kEventSignaled = 1, kEventError = 2, kEventTimeout = 3 };

// Waits forever when passed to Wait (it becomes -1 as a signed count).
constexpr unsigned long kEventInfinite = 0xFFFFFFFFul;

class EventWrapper {
 public:
  static std::unique_ptr<EventWrapper> Create();
  virtual ~EventWrapper() = default;

  // Always true.
  virtual bool Set() = 0;
  // kEventSignaled when set, kEventTimeout when `max_time_ms` ran out.
  virtual EventTypeWrapper Wait(unsigned long max_time_ms) = 0;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_EVENT_WRAPPER_H_
