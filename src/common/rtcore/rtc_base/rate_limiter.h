// Allows or refuses sending a packet so that the bit rate over a window stays under a maximum
// (retransmissions are throttled through it). Thread-safe.
#ifndef COMMON_RTCORE_RTC_BASE_RATE_LIMITER_H_
#define COMMON_RTCORE_RTC_BASE_RATE_LIMITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

#include "common/rtcore/rtc_base/windowed_rate.h"

namespace rtcore {

class RateLimiter {
 public:
  // `clock` (the process clock, or any clock with NowMillis) must outlive the limiter.
  template <class ClockType>
  RateLimiter(const ClockType* clock, int64_t max_window_ms)
      : RateLimiter([clock] { return clock->NowMillis(); }, max_window_ms) {}
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True (and the packet is counted) when sending `packet_size_bytes` keeps the rate at or
  // under the maximum, or while there is no rate yet.
  bool TryUseRate(size_t packet_size_bytes);
  void SetMaxRate(uint32_t max_rate_bps);
  // False unless 0 < window_size_ms <= the construction window.
  bool SetWindowSize(int64_t window_size_ms);

 private:
  RateLimiter(std::function<int64_t()> now_ms, int64_t max_window_ms);

  const std::function<int64_t()> clock_;  // the clock's NowMillis
  std::mutex lock_;
  WindowedRate current_rate_;
  int64_t window_size_ms_;
  uint32_t max_rate_bps_ = std::numeric_limits<uint32_t>::max();
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_RATE_LIMITER_H_
