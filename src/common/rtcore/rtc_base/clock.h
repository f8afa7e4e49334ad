// The process-wide clock handed to the engine, the task framework and the transport code.
// NowMillis and NowMicros are monotonic; the NTP and timeval forms follow the wall clock.
//
//   int64_t now = rtcore::Clock::SystemClock()->NowMillis();
#ifndef COMMON_RTCORE_RTC_BASE_CLOCK_H_
#define COMMON_RTCORE_RTC_BASE_CLOCK_H_

#include <sys/time.h>

#include <cstdint>

#include "common/rtcore/rtc_base/ntp_time.h"

namespace rtcore {

// Told when a clock's time moved other than by passing (a test clock's advance), so waits
// timed on that clock can look again.
class ClockAdvanceListener {
 public:
  virtual ~ClockAdvanceListener() = default;
  virtual void OnClockAdvanced() = 0;
};

class Clock {
 public:
  // The single UnixRealTimeClock; lives for the whole process, never freed by callers.
  static Clock* SystemClock();

  virtual ~Clock() = default;
  virtual int64_t NowMillis() const = 0;
  virtual int64_t NowMicros() const = 0;
  virtual NtpTime NowNtp() const = 0;
  virtual int64_t NowNtpMillis() const = 0;
  virtual timeval NowTimeval() const = 0;

  // Clocks that only pass need not tell anyone; a test clock calls its listeners after each
  // advance. A listener is removed before it is destroyed.
  virtual void AddAdvanceListener(ClockAdvanceListener*) {}
  virtual void RemoveAdvanceListener(ClockAdvanceListener*) {}
};

class RealTimeClock : public Clock {
 public:
  int64_t NowMillis() const override;
  int64_t NowMicros() const override;
  // NTP forms of NowTimeval().
  NtpTime NowNtp() const override;
  int64_t NowNtpMillis() const override;

 private:
  // NTP seconds and the fraction of a second of NowTimeval().
  void NtpSecondsAndFraction(uint32_t* seconds, double* fraction) const;
};

class UnixRealTimeClock : public RealTimeClock {
 public:
  timeval NowTimeval() const override;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_CLOCK_H_
