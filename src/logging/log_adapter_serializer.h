// Writes the stamped lines of a log fan-out into a log file. Chooses the directory (the
// owner's, else the caches directory) and the file name (the time it was made), opens the
// file lazily on the first line, re-creates it when it vanishes (leaving a retry notice in
// it) and keeps the last error in words. Lines from logging threads and the owner's calls
// are serialised by one lock.
#ifndef LOGGING_LOG_ADAPTER_SERIALIZER_H_
#define LOGGING_LOG_ADAPTER_SERIALIZER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "logging/logger_client.h"
#include "logging/logger_source.h"

namespace LogAdapter {

// Error codes of the chain.
constexpr int32_t kLogErrNone = 0;
constexpr int32_t kLogErrDirectory = -1;  // the directory could not be made
constexpr int32_t kLogErrFile = -2;       // the file could not be made

// Log types (the sink id of the chain) name the sub-directory of the log directory.
constexpr int32_t kLogTypeRtc = 1;
constexpr int32_t kLogTypeVyx = 2;
constexpr int32_t kLogTypeBrevio = 3;
const char* LogTypeDirectory(int32_t type);

class LogAdapterSerializer : public tarvel::LoggerSinkInterface {
 public:
  LogAdapterSerializer(int32_t type, const std::string& directory, const std::string& file_name,
                       int32_t level, uint64_t part_size_kb);
  ~LogAdapterSerializer() override;

  LogAdapterSerializer(const LogAdapterSerializer&) = delete;
  LogAdapterSerializer& operator=(const LogAdapterSerializer&) = delete;

  // One stamped line from the fan-out.
  void Write(const std::string& line) override;

  void SetRotationCallback(Logger::RotationCallback* callback);
  void SetLevel(int32_t level);
  void SetNote(const std::string& note);
  std::string GetNote() const;
  // The caches fallback: caches directory + "/morvo_log/" (not for type 1) + sub-directory.
  std::string GetCachePath() const;
  std::string GetFileName() const;  // name + ".log"
  std::string GetName() const;
  std::string GetDirectory() const;
  void SetValue(int32_t value);
  int32_t GetErrorCode() const;
  // Returns the error code and text and clears both.
  void TakeLastError(int32_t* code, std::string* text);
  // Moves logging to `path`; returns the error code.
  int32_t ChangeDirectory(const std::string& path);

 private:
  // The members below are guarded by mutex_; *Locked methods are called with it held.
  void StartLocked();
  std::string ResolveDirectoryLocked() const;
  std::string CachePathLocked() const;
  void MakeFileNameLocked();
  int CreateLoggerLocked();

  mutable std::mutex mutex_;
  std::unique_ptr<Logger::LoggerClient> logger_;
  int32_t level_;
  uint64_t part_size_kb_;
  std::string directory_;
  std::string initial_directory_;
  int64_t name_time_micros_ = 0;
  std::string file_name_;
  std::string file_path_;
  std::string note_;
  int32_t type_;
  int32_t retry_count_ = 0;
  int32_t error_code_ = kLogErrNone;
  std::string error_text_;
  int32_t value_ = 0;
  bool started_ = false;
  Logger::RotationCallback* rotation_callback_ = nullptr;  // not owned
};

}  // namespace LogAdapter

#endif  // LOGGING_LOG_ADAPTER_SERIALIZER_H_
