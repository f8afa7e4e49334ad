/*
 * Splits milliseconds into whole seconds and nanoseconds for nanosleep: 1500 becomes 1 s and
 * 500000000 ns.
 */
#include "common/rtcore/rtc_base/sleep.h"

namespace rtcore {

timespec SleepInterval(int32_t milliseconds) {
  timespec interval;
  interval.tv_sec = milliseconds / 1000;
  interval.tv_nsec = (milliseconds % 1000) * 1000000L;
  return interval;
}

void SleepMilliseconds(int32_t milliseconds) {
  const timespec interval = SleepInterval(milliseconds);
  nanosleep(&interval, nullptr);
}

}  // namespace rtcore
