// Test helper: collects the library's log lines while in scope.
#ifndef RTMP_LOG_CAPTURE_FOR_TEST_H_
#define RTMP_LOG_CAPTURE_FOR_TEST_H_

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "rtmp/rtmp_log.h"

// Installs a static callback that stores each log line in a list shared by all instances, guarded
// by one mutex. Use one at a time: a new instance clears the list, and any destructor removes the
// callback.
class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    RTMP_LogSetCallback(&Collect);
  }
  ~LogCapture() { RTMP_LogSetCallback(nullptr); }

  // Returns a copy, so callers iterate without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(Lock());
    return Lines();
  }
  // Counts matching lines, not occurrences within a line.
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  std::string All() const {
    std::string all;
    for (const std::string& line : lines()) all += line + "\n";
    return all;
  }

 private:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static void Collect(int level, const char* format, va_list args) {
    char text[4096];
    // Longer messages are cut to 4095 characters.
    vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> guard(Lock());
    Lines().push_back(std::to_string(level) + " " + text);
  }
};

#endif  // RTMP_LOG_CAPTURE_FOR_TEST_H_
