// A stand-alone file logger: writes text into one log file cut into parts of a fixed size.
// When the next write would pass the limit, the live file "<name>.log" is renamed to the next
// part name "<name>_1.log" ... "<name>_4.log" (cycling, the oldest part is overwritten) and a
// fresh live file is opened, so at most five files exist. Writes may come from any thread.
#ifndef LOGGING_LOGGER_CLIENT_H_
#define LOGGING_LOGGER_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Logger {

// Opening settings.
struct LoggerConfig {
  std::string directory;  // ends in "/"
  std::string name;       // base file name without extension; empty: made from the time
  int32_t level = 3;
  uint64_t part_size_kb = 10240;
};

// Told the path of each finished part.
class RotationCallback {
 public:
  virtual ~RotationCallback() = default;
  virtual void OnRotated(const std::string& part_path) = 0;
};

// Result codes of CreateLoggerClient.
constexpr int kLoggerOpen = 0;
constexpr int kLoggerFailed = 1;

class LoggerClient {
 public:
  static constexpr int kFileCount = 5;

  LoggerClient();
  virtual ~LoggerClient();

  LoggerClient(const LoggerClient&) = delete;
  LoggerClient& operator=(const LoggerClient&) = delete;

  // Opens the live file; false when it cannot. What went wrong (and a fallback to the caches
  // directory) is kept for TakeProblems: this client may itself be one of the log's sinks, so
  // it writes nothing of its own anywhere.
  bool Open(const LoggerConfig& config);
  // The problems met since the last call, oldest first.
  std::vector<std::string> TakeProblems();

  virtual void SetRotationCallback(RotationCallback* callback);
  // The paths of the live file and the four parts.
  virtual int GetFileList(std::vector<std::string>* list, int count);
  virtual int GetFileCount() const { return kFileCount; }
  virtual void SetLevel(int32_t level) { level_.store(level); }
  virtual int32_t GetLevel() const { return level_.load(); }
  virtual bool IsOpen();
  // One formatted line: "[time] [thread:process] [LEVEL] (file:line)" [" [tag] "] text.
  virtual void Log(const char* file, int line, int32_t level, const char* tag, const char* format,
                   ...) __attribute__((format(printf, 6, 7)));
  // Writes the text unchanged (up to `length` bytes or its terminating zero).
  virtual void Write(const char* text, size_t length);

  // Live file path: directory + base name + ".log".
  std::string LivePath() const;
  int32_t part_index() const { return part_index_; }

 private:
  bool IsOpenLocked() const;
  // Called with mutex_ held; returns the finished part's path.
  std::string RotateLocked();
  void Close();

  mutable std::mutex mutex_;  // over file_, names_, part_index_, bytes_written_, problems_
  std::vector<std::string> problems_;
  LoggerConfig config_;
  std::atomic<uint32_t> open_{0};
  std::atomic<int32_t> level_{3};
  FILE* file_ = nullptr;
  bool file_error_ = false;
  std::string names_[kFileCount];
  int32_t part_index_ = 1;
  uint64_t bytes_written_ = 0;
  uint64_t byte_limit_ = 0;
  RotationCallback* rotation_callback_ = nullptr;  // not owned
};

// Makes a logger and opens it. kLoggerOpen with *logger set when it is open; kLoggerFailed
// (and *logger empty) when opening failed.
int CreateLoggerClient(const LoggerConfig& config, std::unique_ptr<LoggerClient>* logger);
void DeleteLoggerClient(std::unique_ptr<LoggerClient>* logger);

// Base name for a time: local "%Y-%m-%d-%H-%M-%S" followed by three digits of milliseconds.
std::string MakeTimeName(int64_t micros);

}  // namespace Logger

#endif  // LOGGING_LOGGER_CLIENT_H_
