// The log fan-out: registers with the stream logger as a sink, stamps each line it receives
// with the wall-clock time in UTC+8 ("%H:%M:%S." and milliseconds, whatever the local zone)
// and hands the stamped line to every attached writer, one line at a time.
#ifndef LOGGING_LOGGER_SOURCE_H_
#define LOGGING_LOGGER_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"

namespace tarvel {

// File log level that turns the chain off.
constexpr int32_t kLogLevelOff = 7;

class LoggerSinkInterface {
 public:
  virtual ~LoggerSinkInterface() = default;
  virtual void Write(const std::string& text) = 0;
};

class LoggerSourceInterface {
 public:
  virtual ~LoggerSourceInterface() = default;
  virtual void SetLevel(int32_t level) = 0;
  virtual void AddSink(std::shared_ptr<LoggerSinkInterface> sink) = 0;
  virtual void RemoveSink(const std::shared_ptr<LoggerSinkInterface>& sink) = 0;
};

class LoggingSink {
 public:
  virtual ~LoggingSink() = default;
  virtual void Log(const std::string& text) = 0;
};

// Severity a file log level registers with: 0-3 unchanged, 4 warning, 5 and 6 error,
// 7 nothing, anything else warning.
rtc::Severity LevelToSeverity(int32_t level);

// Stamp of the log-file chain for a wall-clock reading: "HH:MM:SS.mmm" in UTC+8.
std::string FormatLogStamp(int64_t micros);

class LoggerSource : public LoggerSourceInterface, public rtc::LogSink, public LoggingSink {
 public:
  LoggerSource(int32_t id, int32_t level);
  ~LoggerSource() override;

  LoggerSource(const LoggerSource&) = delete;
  LoggerSource& operator=(const LoggerSource&) = delete;

  void SetLevel(int32_t level) override;
  void AddSink(std::shared_ptr<LoggerSinkInterface> sink) override;
  void RemoveSink(const std::shared_ptr<LoggerSinkInterface>& sink) override;
  void OnLogLine(const std::string& line) override;
  void Log(const std::string& text) override;

 private:
  void WriteToSinks(const std::string& text);

  std::atomic<int32_t> level_;
  std::recursive_mutex lock_;  // over sinks_; a writer may log from inside Write
  std::vector<std::shared_ptr<LoggerSinkInterface>> sinks_;
};

// Makes and releases sources; one process-wide instance.
class LoggerSourceFactory {
 public:
  static LoggerSourceFactory& GetInstance();
  std::shared_ptr<LoggerSourceInterface> Create(int32_t id, int32_t level);
  void Destroy(std::shared_ptr<LoggerSourceInterface>* source);
};

}  // namespace tarvel

#endif  // LOGGING_LOGGER_SOURCE_H_
