#include "common/rtcore/rtc_base/rate_limiter.h"

#include <utility>

#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {

RateLimiter::RateLimiter(std::function<int64_t()> now_ms, int64_t max_window_ms)
    : clock_(std::move(now_ms)),
      current_rate_(max_window_ms, 8000.0f),
      window_size_ms_(max_window_ms) {}

RateLimiter::~RateLimiter() = default;

bool RateLimiter::TryUseRate(size_t packet_size_bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  const int64_t now_ms = clock_();
  if (current_rate_.Rate(now_ms)) {
    // Measured over the whole window, as the addition is: the statistics' own rate divides by
    // the time since the first sample, so in the first window a few packets sent together
    // would count as a burst far above the maximum and refuse everything after them.
    const uint64_t window = static_cast<uint64_t>(window_size_ms_);
    const uint64_t current = current_rate_.Sum(now_ms) * 8000 / window;
    const uint64_t addition = static_cast<uint64_t>(packet_size_bytes) * 8000 / window;
    // 64-bit sum: the unset maximum is the largest 32-bit value.
    if (current + addition > max_rate_bps_) {
      RTC_LOG(kLogVerbose) << "RateLimiter::TryUseRate "
                           << " current_rate " << current << " bitrate_addition_bps "
                           << addition << " max_rate_bps " << max_rate_bps_ << " windows_size_ms "
                           << window_size_ms_;
      return false;
    }
  }
  current_rate_.Update(static_cast<int64_t>(packet_size_bytes), now_ms);
  return true;
}

void RateLimiter::SetMaxRate(uint32_t max_rate_bps) {
  std::lock_guard<std::mutex> lock(lock_);
  max_rate_bps_ = max_rate_bps;
}

bool RateLimiter::SetWindowSize(int64_t window_size_ms) {
  std::lock_guard<std::mutex> lock(lock_);
  // Kept only when the statistics take it: a refused 0 would divide by zero in TryUseRate.
  if (!current_rate_.SetWindowSize(window_size_ms, clock_())) return false;
  window_size_ms_ = window_size_ms;
  return true;
}

}  // namespace rtcore
