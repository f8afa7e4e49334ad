// Test helper: records the log lines that reach it while it lives. Thread-safe; header-only so
// it stays out of the library.
#ifndef COMMON_RTCORE_RTC_BASE_LOG_CAPTURE_FOR_TEST_H_
#define COMMON_RTCORE_RTC_BASE_LOG_CAPTURE_FOR_TEST_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"

namespace rtc {

class LogCaptureForTest : public LogSink {
 public:
  // `sink_id` 0 sees the ordinary lines; another id only the lines addressed to it. Lines below
  // `min_severity` are not recorded.
  explicit LogCaptureForTest(int32_t sink_id = 0, Severity min_severity = kLogVerbose)
      : LogSink(sink_id) {
    LogLine::RegisterSink(this, min_severity);
  }
  ~LogCaptureForTest() override { Stop(); }
  LogCaptureForTest(const LogCaptureForTest&) = delete;
  LogCaptureForTest& operator=(const LogCaptureForTest&) = delete;

  // Records nothing more; the lines so far stay readable.
  void Stop() { LogLine::UnregisterSink(this); }

  void OnLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines holding `text`.
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  int Count(const std::string& text) { return static_cast<int>(Matching(text).size()); }
  bool Contains(const std::string& text) { return Count(text) > 0; }
  // All lines, each followed by a newline.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_LOG_CAPTURE_FOR_TEST_H_
