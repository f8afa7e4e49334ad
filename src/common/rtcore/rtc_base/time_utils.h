// The program's time base. Monotonic times count from an arbitrary origin (boot) and never
// go back; wall-clock times count from 1970-01-01 UTC. All thread-safe, no allocation.
#ifndef COMMON_RTCORE_RTC_BASE_TIME_UTILS_H_
#define COMMON_RTCORE_RTC_BASE_TIME_UTILS_H_

#include <cstdint>

namespace rtc {

constexpr int64_t kNumMillisecsPerSec = 1000;
constexpr int64_t kNumMicrosecsPerSec = 1000000;
constexpr int64_t kNumNanosecsPerSec = 1000000000;
constexpr int64_t kNumMicrosecsPerMillisec = 1000;
constexpr int64_t kNumNanosecsPerMillisec = 1000000;
constexpr int64_t kNumNanosecsPerMicrosec = 1000;

// The host tick counter scaled by its time base (fetched once).
uint64_t HostTickNanos();
uint64_t HostTickMillis();

int64_t MonotonicNanos();
int64_t MonotonicMicros();
int64_t MonotonicMillis();

// MonotonicMillis() + ms.
int64_t MillisFromNow(int64_t ms);
// later - earlier.
int64_t ElapsedBetween(int64_t earlier, int64_t later);

// gettimeofday as microseconds since 1970.
int64_t WallClockMicros();

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_TIME_UTILS_H_
