// Lines that modules format with loggers of their own (the audio processing module, the RTMP
// client, the transport layers) reach the kit's log sinks through here, never standard output
// or standard error. Lines from one source (a call site) pass at most a few times per second;
// the next one let through says how many were held back.
//
//   rtc::ForwardLogLine(rtc::kLogInfo, "agc:663", text);
#ifndef COMMON_RTCORE_RTC_BASE_LOG_FORWARDING_H_
#define COMMON_RTCORE_RTC_BASE_LOG_FORWARDING_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/rtcore/rtc_base/logging.h"

namespace rtc {

// Per-source rate limit: at most `burst` lines from one source in each `interval_ms` window
// (a window opens with the first line after the previous one closed). Allow answers whether a
// line from `source` may pass at `now_ms`, and how many lines from it were held back since the
// last one that passed. Thread-safe.
class LogRateLimiter {
 public:
  static constexpr int64_t kDefaultIntervalMs = 1000;
  static constexpr uint32_t kDefaultBurst = 5;
  explicit LogRateLimiter(int64_t interval_ms = kDefaultIntervalMs, uint32_t burst = kDefaultBurst)
      : interval_ms_(interval_ms), burst_(burst) {}

  bool Allow(const std::string& source, int64_t now_ms, uint32_t* held_back);
  void Reset();

 private:
  struct Source {
    int64_t window_start_ms = 0;
    uint32_t passed = 0;     // in the current window
    uint32_t held_back = 0;  // since the last line that passed
  };
  static constexpr size_t kMaxSources = 512;
  const int64_t interval_ms_;
  const uint32_t burst_;
  std::mutex mutex_;
  std::map<std::string, Source> sources_;
};

// Hands `text` (one formatted line; a trailing newline is dropped) to the log sinks at
// `severity`, rate-limited per `source` on the monotonic clock.
void ForwardLogLine(Severity severity, const std::string& source, const char* text);

// Test control: every source starts afresh, so tests that read forwarded lines do not depend on
// what ran before them in the process.
void ResetLogForwardingForTest();

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_LOG_FORWARDING_H_
