/*
 * Keeps one log file going behind a single lock. The first line runs StartLocked, which resolves
 * the directory, settles the name and creates the logger; later lines go straight to that logger.
 * After each line Write checks that the file is still there, and if not it re-creates the file and
 * clears started_, so the next line goes through StartLocked again. ChangeDirectory takes the same
 * steps at once instead of waiting for a line.
 */
#include "logging/log_adapter_serializer.h"

#include <sys/stat.h>

#include "logging/log_clock.h"
#include "platform/system/paths.h"

namespace LogAdapter {
namespace {

// Re-creations of a vanished file before the serializer gives up re-creating.
constexpr int32_t kMaxRetries = 20;

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

const char* LogTypeDirectory(int32_t type) {
  switch (type) {
    case kLogTypeRtc:
      return "Qiv_RTC_Log";
    case kLogTypeVyx:
      return "Qiv_VYX_Log";
    case kLogTypeBrevio:
      return "Brevio";
    default:
      return "default";
  }
}

LogAdapterSerializer::LogAdapterSerializer(int32_t type, const std::string& directory,
                                           const std::string& file_name, int32_t level,
                                           uint64_t part_size_kb)
    : level_(level),
      part_size_kb_(part_size_kb),
      initial_directory_(directory),
      file_name_(file_name),
      type_(type) {}

LogAdapterSerializer::~LogAdapterSerializer() = default;

void LogAdapterSerializer::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) StartLocked();
  // When no directory could be made the line is dropped, but started_ stays false, so the next
  // line tries again.
  if (directory_.empty() || !logger_) return;
  logger_->Write(line.data(), line.size());
  // Writing to an unlinked file reports no error, so the path itself has to be looked up after
  // each line to notice that it is gone.
  if (error_code_ == kLogErrNone && logger_->IsOpen() && FileExists(file_path_)) return;
  if (directory_.empty() || retry_count_ > kMaxRetries) return;

  // The file vanished or the logger closed: make the same file again, leave a notice in it
  // and start over on the next line.
  logger_.reset();
  // Uses the unchanged directory_ and file_name_, so file_path_ still names the file that is
  // created.
  CreateLoggerLocked();
  // Counts over the serializer's life; only ChangeDirectory sets it back to 0.
  ++retry_count_;
  if (logger_) {
    if (rotation_callback_) logger_->SetRotationCallback(rotation_callback_);
    // Ends in a newline: otherwise the next line's stamp runs into the retry count.
    const std::string notice = "Log message error, retry with path: " + file_path_ +
                               ", retry time: " + std::to_string(retry_count_) + "\n";
    logger_->Write(notice.data(), notice.size());
  }
  // Closes the file with the notice in it. StartLocked reopens the same name for appending, so the
  // notice stays ahead of the next line.
  logger_.reset();
  started_ = false;
}

// Every path that leaves started_ false also leaves logger_ empty, so a logger found after
// CreateLoggerLocked is the one just made.
void LogAdapterSerializer::StartLocked() {
  directory_ = ResolveDirectoryLocked();
  if (directory_.empty()) {
    error_code_ = kLogErrDirectory;
    error_text_ = "Create log dir failed with init path: " +
                  (initial_directory_.empty() ? std::string("default path") : initial_directory_);
    started_ = false;
    return;
  }
  MakeFileNameLocked();
  file_path_ = directory_ + file_name_ + ".log";
  const int result = CreateLoggerLocked();
  if (logger_ && logger_->IsOpen() && FileExists(file_path_)) {
    error_code_ = kLogErrNone;
    // On success the text carries the path, which TakeLastError hands out together with
    // kLogErrNone.
    error_text_ = file_path_;
  } else {
    error_code_ = kLogErrFile;
    error_text_ =
        "Create log file failed with code:" + std::to_string(result) + ", path: " + file_path_;
    if (!initial_directory_.empty()) {
      directory_ = CachePathLocked();
      platform::MakeDirectories(directory_, platform::kPrivateDirMode);
    }
  }
  started_ = true;
}

// The owner's directory must already exist and be writable; only the type's sub-directory is made
// in it. For type 2, "/logs" gives "/logs/Qiv_VYX_Log/". Otherwise the caches path is made and
// used. The result ends in a slash, as file_path_ needs, or is empty when neither can be had.
std::string LogAdapterSerializer::ResolveDirectoryLocked() const {
  if (!initial_directory_.empty() && platform::IsWritable(initial_directory_)) {
    std::string dir = initial_directory_;
    if (dir.back() != '/') dir += '/';
    dir += std::string(LogTypeDirectory(type_)) + "/";
    if (platform::IsWritable(dir) || platform::MakeDirectories(dir, platform::kPrivateDirMode)) {
      return dir;
    }
  }
  std::string cache = CachePathLocked();
  if (platform::MakeDirectories(cache, platform::kPrivateDirMode)) return cache;
  return std::string();
}

// With caches at "/c", type 1 gives "/c/Qiv_RTC_Log/" and type 3 gives "/c/morvo_log/Brevio/".
// Nothing is created here.
std::string LogAdapterSerializer::CachePathLocked() const {
  std::string path = platform::CachesDirectory() + "/";
  if (type_ != kLogTypeRtc) path += "morvo_log/";
  return path + LogTypeDirectory(type_) + "/";
}

void LogAdapterSerializer::MakeFileNameLocked() {
  // A name that was given or already made is kept, so restarts and directory changes go on under
  // the same file name.
  if (!file_name_.empty()) return;
  name_time_micros_ = tarvel::LogClockMicros();
  file_name_ = Logger::MakeTimeName(name_time_micros_);
}

// Replaces logger_ only when the new one could be opened; on failure logger_ keeps what it held,
// which is why callers empty it first.
int LogAdapterSerializer::CreateLoggerLocked() {
  Logger::LoggerConfig config;
  config.directory = directory_;
  config.name = file_name_;
  config.level = level_;
  config.part_size_kb = part_size_kb_;
  return Logger::CreateLoggerClient(config, &logger_);
}

void LogAdapterSerializer::SetRotationCallback(Logger::RotationCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  rotation_callback_ = callback;
  if (logger_) logger_->SetRotationCallback(callback);
}

void LogAdapterSerializer::SetLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept even without an open logger, because CreateLoggerLocked passes it to the next one.
  level_ = level;
  if (logger_ && logger_->IsOpen()) logger_->SetLevel(level);
}

void LogAdapterSerializer::SetNote(const std::string& note) {
  std::lock_guard<std::mutex> lock(mutex_);
  note_ = note;
}

std::string LogAdapterSerializer::GetNote() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return note_;
}

std::string LogAdapterSerializer::GetCachePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CachePathLocked();
}

std::string LogAdapterSerializer::GetFileName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Just ".log" while no name was given and none has been made yet.
  return file_name_ + ".log";
}

std::string LogAdapterSerializer::GetName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_name_;
}

std::string LogAdapterSerializer::GetDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return directory_;
}

void LogAdapterSerializer::SetValue(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = value;
}

int32_t LogAdapterSerializer::GetErrorCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_code_;
}

// Either pointer may be null; code and text are cleared all the same.
void LogAdapterSerializer::TakeLastError(int32_t* code, std::string* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (code) *code = error_code_;
  if (text) *text = error_text_;
  error_code_ = kLogErrNone;
  error_text_.clear();
}

// The old file is closed first. kLogErrNone does not prove that `path` is in use: if it cannot be
// written to, the caches fallback is taken and counts as success, so GetDirectory tells the real
// place.
int32_t LogAdapterSerializer::ChangeDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  logger_.reset();
  initial_directory_ = path;
  const std::string dir = ResolveDirectoryLocked();
  if (dir.empty()) {
    error_code_ = kLogErrDirectory;
    error_text_ = "Create log dir failed with path: " + path;
    // `path` is already stored as the initial directory, so the next line tries it again through
    // StartLocked.
    started_ = false;
    return error_code_;
  }
  directory_ = dir;
  MakeFileNameLocked();
  file_path_ = directory_ + file_name_ + ".log";
  retry_count_ = 0;
  CreateLoggerLocked();
  if (logger_) logger_->SetRotationCallback(rotation_callback_);
  if (logger_ && logger_->IsOpen() && FileExists(file_path_)) {
    error_code_ = kLogErrNone;
    error_text_ = file_path_;
  } else {
    error_code_ = kLogErrFile;
    error_text_ = "Create log file failed with path: " + file_path_;
  }
  started_ = true;
  return error_code_;
}

}  // namespace LogAdapter
