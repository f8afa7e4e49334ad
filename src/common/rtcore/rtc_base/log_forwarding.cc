#include "common/rtcore/rtc_base/log_forwarding.h"

#include <cstring>

#include "common/rtcore/rtc_base/time_utils.h"

namespace rtc {

bool LogRateLimiter::Allow(const std::string& source, int64_t now_ms, uint32_t* held_back) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    // A bounded table: sources are call sites, so this is only reached by a runaway caller.
    if (sources_.size() >= kMaxSources) sources_.clear();
    it = sources_.emplace(source, Source{now_ms, 0, 0}).first;
  }
  Source& s = it->second;
  // A clock that stepped back (a test clock replaced) opens a new window too.
  if (now_ms - s.window_start_ms >= interval_ms_ || now_ms < s.window_start_ms) {
    s.window_start_ms = now_ms;
    s.passed = 0;
  }
  if (s.passed >= burst_) {
    ++s.held_back;
    return false;
  }
  ++s.passed;
  *held_back = s.held_back;
  s.held_back = 0;
  return true;
}

void LogRateLimiter::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.clear();
}

namespace {

LogRateLimiter& ForwardingLimiter() {
  static LogRateLimiter* limiter = new LogRateLimiter();  // lives for the process
  return *limiter;
}

}  // namespace

void ForwardLogLine(Severity severity, const std::string& source, const char* text) {
  if (!LogLine::IsEnabled(severity)) return;
  uint32_t held_back = 0;
  if (!ForwardingLimiter().Allow(source, MonotonicMillis(), &held_back)) return;
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  LogLine line(severity);
  line.stream().write(text, static_cast<std::streamsize>(length));
  if (held_back > 0) line.stream() << " (" << held_back << " similar lines held back)";
}

void ResetLogForwardingForTest() { ForwardingLimiter().Reset(); }

}  // namespace rtc
