// Millisecond sleep; an early wake-up by a signal is not resumed.
#ifndef COMMON_RTCORE_RTC_BASE_SLEEP_H_
#define COMMON_RTCORE_RTC_BASE_SLEEP_H_

#include <cstdint>
#include <ctime>

namespace rtcore {

void SleepMilliseconds(int32_t milliseconds);

// The interval SleepMilliseconds asks nanosleep for.
timespec SleepInterval(int32_t milliseconds);

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_SLEEP_H_
