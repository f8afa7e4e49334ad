// Test clock: time moves only when the test advances it. While one exists it also drives the
// process-wide monotonic time (it holds a platform::ScopedFakeMonotonicClock), so
// Clock::SystemClock() and rtc::MonotonicMillis agree with it; one at a time. Its NTP and
// timeval forms follow its own time, read as microseconds since 1970. Header-only so it stays
// out of the library. Reads are thread-safe; advance from one thread. Advancing wakes the task
// queues timed on it.
//
//   rtcore::SimulatedClock clock(1000000);
//   clock.AdvanceTimeMilliseconds(1500);
#ifndef COMMON_RTCORE_RTC_BASE_SIMULATED_CLOCK_H_
#define COMMON_RTCORE_RTC_BASE_SIMULATED_CLOCK_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/rtcore/rtc_base/clock.h"
#include "platform/system/monotonic_clock.h"

namespace rtcore {

class SimulatedClock : public Clock {
 public:
  explicit SimulatedClock(int64_t initial_time_us = 1000000)
      : time_us_(initial_time_us), monotonic_(static_cast<uint64_t>(initial_time_us) * 1000) {}

  int64_t NowMillis() const override { return NowMicros() / 1000; }
  int64_t NowMicros() const override { return time_us_.load(); }
  NtpTime NowNtp() const override {
    const int64_t us = NowMicros();
    const uint32_t seconds = static_cast<uint32_t>(us / 1000000 + kNtpJan1970);
    const uint32_t fractions =
        static_cast<uint32_t>(static_cast<uint64_t>(us % 1000000) * (1ull << 32) / 1000000);
    return NtpTime(seconds, fractions);
  }
  int64_t NowNtpMillis() const override {
    const int64_t us = NowMicros();
    return (us / 1000000 + kNtpJan1970) * 1000 + (us % 1000000) / 1000;
  }
  timeval NowTimeval() const override {
    const int64_t us = NowMicros();
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
  }

  void AdvanceTimeMilliseconds(int64_t ms) { AdvanceTimeMicroseconds(ms * 1000); }
  void AdvanceTimeMicroseconds(int64_t us) {
    time_us_.fetch_add(us);
    monotonic_.AdvanceTicks(static_cast<uint64_t>(us) * 1000);
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    for (ClockAdvanceListener* listener : listeners_) listener->OnClockAdvanced();
  }

  void AddAdvanceListener(ClockAdvanceListener* listener) override {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners_.push_back(listener);
  }
  void RemoveAdvanceListener(ClockAdvanceListener* listener) override {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener),
                     listeners_.end());
  }

 private:
  std::atomic<int64_t> time_us_;
  platform::ScopedFakeMonotonicClock monotonic_;
  std::mutex listeners_mutex_;
  std::vector<ClockAdvanceListener*> listeners_;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_SIMULATED_CLOCK_H_
