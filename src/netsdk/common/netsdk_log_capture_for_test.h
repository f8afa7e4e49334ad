// Test helper: records the network kit's log lines while it lives, then restores the logger's
// previous callback and parameters. Header-only so it stays out of the library.
#ifndef NETSDK_COMMON_NETSDK_LOG_CAPTURE_FOR_TEST_H_
#define NETSDK_COMMON_NETSDK_LOG_CAPTURE_FOR_TEST_H_

#include <mutex>
#include <string>
#include <vector>

#include "netsdk/common/netsdk_logger.h"

namespace qivnet {

// The logger holds one set of parameters, so nested captures must end in reverse order of creation
// for each to restore what it found.
class NetsdkLogCaptureForTest {
 public:
  // Time is off by default so that whole lines can be compared with fixed text.
  explicit NetsdkLogCaptureForTest(int min_level = kNetsdkLogDebug, bool enable_time = false) {
    NetsdkLogger::Instance().GetLogParam(&prev_user_data_, &prev_callback_, &prev_min_level_,
                                         &prev_enable_time_);
    // The members are already initialised here, so a line from another thread may arrive at once.
    NetsdkLogger::Instance().SetLogParam(this, &OnLine, min_level, enable_time);
  }
  // SetLogParam waits for the mutex that callbacks run under, so no OnLine call is still using
  // this object when its members are destroyed.
  ~NetsdkLogCaptureForTest() {
    NetsdkLogger::Instance().SetLogParam(prev_user_data_, prev_callback_, prev_min_level_,
                                         prev_enable_time_);
  }
  // The logger keeps the address of this object as user data, so it must not be copied.
  NetsdkLogCaptureForTest(const NetsdkLogCaptureForTest&) = delete;
  NetsdkLogCaptureForTest& operator=(const NetsdkLogCaptureForTest&) = delete;

  // Returns a copy, so lines logged later do not change what the test is reading.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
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

 private:
  // Static because the callback is a plain function pointer; the object comes back through
  // user_data.
  static void OnLine(const void* user_data, unsigned /*level*/, char* line) {
    auto* self = static_cast<NetsdkLogCaptureForTest*>(const_cast<void*>(user_data));
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Copies the text, since the buffer belongs to NetsdkLog and is freed after delivery.
    self->lines_.emplace_back(line);
  }

  void* prev_user_data_ = nullptr;
  NetsdkLogCallback prev_callback_ = nullptr;
  int prev_min_level_ = kNetsdkLogDebug;
  bool prev_enable_time_ = true;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_NETSDK_LOG_CAPTURE_FOR_TEST_H_
