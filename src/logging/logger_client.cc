/*
 * Writes log text into one live file and moves it aside into numbered parts when it reaches the
 * size limit. Open prepares the directory, the names and the file; Log formats a stamped line and
 * passes it to Write, which also takes ready-made text, rotates if needed and flushes. The file,
 * names and byte count are guarded by mutex_, and Close clears the names, so a closed client has
 * to be opened again before it writes.
 */
#include "logging/logger_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "common/rtcore/rtc_base/logging.h"
#include "logging/log_clock.h"
#include "platform/system/paths.h"
#include "platform/system/thread_identity.h"

namespace Logger {
namespace {

constexpr size_t kLineBufferSize = 4096;

// Indexed by level: 3 is INFO and 7 is NONE, which LevelName also returns for a level out of
// range.
const char* const kLevelNames[] = {"DUMP",    "VERBOSE", "DEBUG", "INFO",
                                   "WARNING", "ERROR",   "FATAL", "NONE"};

const char* LevelName(int32_t level) {
  if (level < 0 || level > 7) return "NONE";
  return kLevelNames[level];
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Makes the log directory, owner-only like the fallback one: the logs hold user data (what was
// pushed where and when), and a world-writable directory would let any local user plant or
// remove log files. A directory that exists is used as it is. A failure leaves its text in
// `problems`.
bool MakeLogDirectory(const std::string& directory, std::vector<std::string>* problems) {
  if (directory.empty()) {
    problems->push_back("log_dir was empty!");
    return false;
  }
  if (platform::IsWritable(directory)) return true;
  if (!platform::MakeDirectories(directory, platform::kPrivateDirMode)) {
    problems->push_back("mkdirs log failed");
    return false;
  }
  return true;
}

// Opens `path` for appending; a file it creates is readable by its owner only.
FILE* OpenOwnerOnlyLogFile(const std::string& path) {
  // Appending keeps what a file of the same name already holds, so a client reopened on the same
  // path continues it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "a");
  // Without a FILE to own it, the descriptor would leak.
  if (!file) close(fd);
  return file;
}

}  // namespace

// Local time with the milliseconds joined on without a separator: 1700000000123456 gives, in UTC,
// "2023-11-14-22-13-20123".
std::string MakeTimeName(int64_t micros) {
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  struct tm local = {};
  localtime_r(&seconds, &local);
  char buf[64];
  size_t len = strftime(buf, sizeof(buf), "%Y-%m-%d-%H-%M-%S", &local);
  snprintf(buf + len, sizeof(buf) - len, "%03d", static_cast<int>(micros / 1000 % 1000));
  return buf;
}

LoggerClient::LoggerClient() = default;

LoggerClient::~LoggerClient() { Close(); }

// Returns false when neither the wanted directory nor the caches one can be had, or when the file
// cannot be opened. open_ is set last, so a failed first Open leaves the client closed.
bool LoggerClient::Open(const LoggerConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
  if (!config_.directory.empty() && config_.directory.back() != '/') config_.directory += '/';
  level_.store(config.level);
  byte_limit_ = config.part_size_kb * 1024;
  if (!MakeLogDirectory(config_.directory, &problems_)) {
    config_.directory = platform::CachesDirectory() + "/";
    if (!platform::MakeDirectories(config_.directory, platform::kPrivateDirMode)) return false;
  }
  names_[0] = config_.name.empty() ? MakeTimeName(tarvel::LogClockMicros()) : config_.name;
  // Index 0 is the live file and the rest are the parts: "a", then "a_1", "a_2" and so on.
  for (int i = 1; i < kFileCount; ++i) names_[i] = names_[0] + "_" + std::to_string(i);
  part_index_ = 1;
  const std::string live = LivePath();
  file_ = OpenOwnerOnlyLogFile(live);
  file_error_ = false;
  bytes_written_ = 0;
  if (!file_) {
    problems_.push_back("fopen " + live + " failed");
    return false;
  }
  open_.store(1);
  return true;
}

std::vector<std::string> LoggerClient::TakeProblems() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> problems;
  // The swap empties the stored list, so each problem is handed out once.
  problems.swap(problems_);
  return problems;
}

// Reads the directory and name without locking; Open and RotateLocked call it with mutex_ held.
std::string LoggerClient::LivePath() const { return config_.directory + names_[0] + ".log"; }

void LoggerClient::SetRotationCallback(RotationCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  rotation_callback_ = callback;
}

int LoggerClient::GetFileList(std::vector<std::string>* list, int count) {
  if (!list || count <= 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  list->clear();
  for (int i = 0; i < count; ++i) {
    // Positions past the last file, or after Close, are filled with empty strings, so the list has
    // exactly `count` entries.
    if (i >= kFileCount || names_[i].empty()) {
      list->emplace_back();
      continue;
    }
    list->push_back(config_.directory + names_[i] + ".log");
  }
  return 0;
}

bool LoggerClient::IsOpenLocked() const {
  // ferror stays set after a failed write or flush, so one such failure makes the client count as
  // closed.
  return open_.load() != 0 && file_ != nullptr && !file_error_ && !ferror(file_);
}

bool LoggerClient::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return IsOpenLocked();
}

void LoggerClient::Log(const char* file, int line, int32_t level, const char* tag,
                       const char* format, ...) {
  // IsOpen takes and releases mutex_, and Write takes it again at the end, so the formatting runs
  // unlocked and Write has to repeat the check.
  if (level < level_.load() || !IsOpen()) return;
  const int64_t micros = tarvel::LogClockMicros();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  struct tm local = {};
  localtime_r(&seconds, &local);
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(micros / 1000 % 1000));

  char buf[kLineBufferSize];
  const size_t usable = kLineBufferSize - 1;  // 4095 characters
  size_t len = static_cast<size_t>(rtc::FormatInto(
      buf, usable + 1, "[%s] [%d:%d] [%s] (%s:%d)", stamp, platform::CurrentThreadId(),
      platform::CurrentProcessId(), LevelName(level), rtc::PathBaseName(file ? file : ""), line));
  if (tag && *tag && len < usable) {
    len += static_cast<size_t>(rtc::FormatInto(buf + len, usable + 1 - len, " [%s] ", tag));
  }
  size_t text_len = 0;
  if (len < usable) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf + len, usable + 1 - len, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what fitted: with 100 characters used and a text
    // of 5000, 3995 are counted.
    if (n > 0) text_len = std::min(static_cast<size_t>(n), usable - len);
    len += text_len;
  }
  if (text_len > 0 && len + 1 <= usable) {
    buf[len++] = '\n';
    buf[len] = '\0';
  }
  Write(buf, len);
}

void LoggerClient::Write(const char* text, size_t length) {
  std::string finished_part;
  RotationCallback* callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsOpenLocked()) return;
    // An empty live file is not rotated: that would push a full part out for nothing.
    if (bytes_written_ > 0 && bytes_written_ + length > byte_limit_) {
      finished_part = RotateLocked();
      callback = rotation_callback_;
    }
    // A failed rotation leaves no file, and then the line is dropped.
    if (file_ && !file_error_) {
      fwrite(text, 1, strnlen(text, length), file_);
      // Flushed per line, so lines already written survive a crash of the process.
      fflush(file_);
      bytes_written_ += length;
    }
  }
  // Called after the lock is released, so the callback can use this client, for example
  // GetFileList, without deadlock.
  if (callback) callback->OnRotated(finished_part);
}

// The live file is closed, renamed to the current part, replacing an older one there, and opened
// anew. So "a.log" becomes "a_1.log", and the next rotation uses the following index.
std::string LoggerClient::RotateLocked() {
  const std::string live = LivePath();
  const std::string part = config_.directory + names_[part_index_] + ".log";
  if (file_) {
    if (fclose(file_) != 0) file_error_ = true;
    file_ = nullptr;
  }
  if (FileExists(part)) unlink(part.c_str());
  // If the rename fails, file_ stays null and IsOpen turns false, which the serializer takes as
  // the sign to create a new logger.
  if (rename(live.c_str(), part.c_str()) == 0) {
    file_ = OpenOwnerOnlyLogFile(live);
    file_error_ = false;
    bytes_written_ = 0;
    if (file_ && FileExists(live)) {
      part_index_ = (part_index_ + 1) % kFileCount;
      // Index 0 belongs to the live file, so the parts wrap from the last one back to 1.
      if (part_index_ == 0) part_index_ = 1;
    }
  }
  return part;
}

// A second call finds no file and changes nothing more, so the destructor can follow an explicit
// Close.
void LoggerClient::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.store(0);
  if (file_) {
    fflush(file_);
    if (fclose(file_) != 0) file_error_ = true;
    file_ = nullptr;
  }
  part_index_ = 1;
  for (std::string& name : names_) name.clear();
}

int CreateLoggerClient(const LoggerConfig& config, std::unique_ptr<LoggerClient>* logger) {
  auto client = std::make_unique<LoggerClient>();
  // On this path *logger is left as it was; the client that failed to open is destroyed here.
  if (!client->Open(config)) return kLoggerFailed;
  const int result = client->IsOpen() ? kLoggerOpen : kLoggerFailed;
  *logger = std::move(client);
  return result;
}

void DeleteLoggerClient(std::unique_ptr<LoggerClient>* logger) {
  // Destroying the client closes its file through the destructor.
  if (logger) logger->reset();
}

}  // namespace Logger
