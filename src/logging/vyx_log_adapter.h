// The process-wide switch of file logging: turns the log-file chain on (lines of sink id 2
// and of sink id 0 go to dated files under <directory>/Qiv_VYX_Log/), changes its level and
// routes lines to standard error. The chain belongs to the whole process: once on, it stays on
// until the process ends, whatever engines come and go. Its calls may come from any thread.
#ifndef LOGGING_VYX_LOG_ADAPTER_H_
#define LOGGING_VYX_LOG_ADAPTER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace LogAdapter {
class LogAdapterImpl;
}

// Days a log file is kept.
constexpr int kLogFileKeepDays = 14;

class VyxLogAdapter {
 public:
  static VyxLogAdapter& GetInstance();

  // Turns file logging on; true when it is on (already or now). A second call while on
  // changes nothing.
  bool Init(const std::string& directory, int32_t level, uint64_t max_part_size_kb);
  // File log level 0-7; no effect while file logging is off.
  void SetLogLevel(int32_t level);
  // Standard error gets lines at or above `level` when enabled, only severity 6 otherwise.
  void SetConsoleLevel(bool enabled, int32_t level);
  // Turns file logging off. The kit never does: this is for tests and benchmarks.
  void Uninit();

 private:
  VyxLogAdapter();
  ~VyxLogAdapter();

  std::mutex mutex_;  // the owner's calls may come from several threads
  std::unique_ptr<LogAdapter::LogAdapterImpl> impl_;
};

#endif  // LOGGING_VYX_LOG_ADAPTER_H_
