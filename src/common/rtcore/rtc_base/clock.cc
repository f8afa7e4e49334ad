/*
 * Reads the monotonic clock for NowMillis and NowMicros, and derives each NTP form from a
 * NowTimeval() reading whose seconds are shifted by kNtpJan1970.
 */
#include "common/rtcore/rtc_base/clock.h"

#include <new>

#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore {

Clock* Clock::SystemClock() {
  // Never destroyed: threads still running at exit may read it.
  static UnixRealTimeClock* const clock = [] {
    // Placement new into static storage registers no destructor to run at exit.
    alignas(UnixRealTimeClock) static unsigned char storage[sizeof(UnixRealTimeClock)];
    return new (storage) UnixRealTimeClock();
  }();
  return clock;
}

int64_t RealTimeClock::NowMillis() const { return rtc::MonotonicMillis(); }

int64_t RealTimeClock::NowMicros() const { return rtc::MonotonicMicros(); }

void RealTimeClock::NtpSecondsAndFraction(uint32_t* seconds, double* fraction) const {
  const timeval tv = NowTimeval();
  double f = tv.tv_usec / 1e6;
  uint64_t s = static_cast<uint64_t>(tv.tv_sec);
  // A whole second in the fraction is carried: 1.25 becomes one more second and 0.25.
  if (f >= 1) {
    s += kNtpJan1970 + 1;
    f -= 1;
  } else if (f < -1) {
    s += kNtpJan1970 - 1;
    f += 1;
  } else {
    s += kNtpJan1970;
  }
  *seconds = static_cast<uint32_t>(s);
  *fraction = f;
}

NtpTime RealTimeClock::NowNtp() const {
  uint32_t seconds = 0;
  double fraction = 0;
  NtpSecondsAndFraction(&seconds, &fraction);
  const uint32_t fractions =
      static_cast<uint32_t>(static_cast<int64_t>(fraction * kMagicNtpFractionalUnit + 0.5));
  return NtpTime(seconds, fractions);
}

int64_t RealTimeClock::NowNtpMillis() const {
  uint32_t seconds = 0;
  double fraction = 0;
  NtpSecondsAndFraction(&seconds, &fraction);
  // Seconds are widened first because 32 bits would overflow when multiplied by 1000. A fraction
  // of 0.9996 rounds to 1000 ms and so carries into the next second.
  return static_cast<int64_t>(seconds) * 1000 + static_cast<int64_t>(fraction * 1000 + 0.5);
}

timeval UnixRealTimeClock::NowTimeval() const {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

}  // namespace rtcore
