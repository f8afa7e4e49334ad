/*
 * Builds log lines, passes them to their destination and reads the clock. NetsdkLog joins prefix
 * and message in one buffer and gives it to NetsdkLogger::Deliver, which picks the host callback
 * or the kit's logger. The callback and its user data are guarded by a mutex, while the minimum
 * level and time flag are atomics, so the checks made before a line is built take no lock.
 */
#include "netsdk/common/netsdk_logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <vector>

#include "common/rtcore/rtc_base/log_forwarding.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace qivnet {
namespace {

constexpr char kTag[] = "NETSDK";

// Level 0 and levels outside the table give an empty name, which shows as "[]" in the prefix.
const char* LevelName(int level) {
  static const char* const kNames[] = {"", "DEBUG", "INFO", "WARN", "ERROR"};
  return level >= 0 && level <= kNetsdkLogError ? kNames[level] : "";
}

rtc::Severity SeverityOf(int level) {
  switch (level) {
    case kNetsdkLogError:
      return rtc::kLogError;
    case kNetsdkLogWarn:
      return rtc::kLogWarning;
    case kNetsdkLogInfo:
      return rtc::kLogInfo;
    default:
      return rtc::kLogDebug;
  }
}

}  // namespace

NetsdkLogger& NetsdkLogger::Instance() {
  // Created on first use and never deleted, so code that runs during static destruction can still
  // log.
  static NetsdkLogger* logger = new NetsdkLogger();
  return *logger;
}

bool NetsdkLogger::ShouldLog(int level) const {
  // Loaded once so that both comparisons see the same value. With a minimum of 2, level 1 is
  // refused, 2 to 4 pass and 5 is refused.
  const int min_level = min_level_.load(std::memory_order_relaxed);
  return level < 5 && min_level != kNetsdkLogOff && level >= min_level;
}

void NetsdkLogger::SetLogParam(void* user_data, NetsdkLogCallback callback, int min_level,
                               bool enable_time) {
  char text[256];
  snprintf(text, sizeof(text),
           "<%s> set log param, user data=%p, callback=%p, min level=%d, enable time=%d", kTag,
           user_data, reinterpret_cast<void*>(callback), min_level, enable_time ? 1 : 0);
  // Written before the lock is taken, so the mutex is not held during this output.
  RTC_LOG(kLogInfo) << text;
  // Waits for a running callback; once this call returns, the old callback is no longer entered
  // with the old user data.
  std::lock_guard<std::mutex> lock(mutex_);
  user_data_ = user_data;
  callback_ = callback;
  // Only the level is refused when out of range; the other parameters have been replaced all the
  // same.
  if (min_level >= kNetsdkLogOff && min_level <= kNetsdkLogError) min_level_ = min_level;
  enable_time_ = enable_time;
}

void NetsdkLogger::GetLogParam(void** user_data, NetsdkLogCallback* callback, int* min_level,
                               bool* enable_time) {
  std::lock_guard<std::mutex> lock(mutex_);
  *user_data = user_data_;
  *callback = callback_;
  *min_level = min_level_;
  *enable_time = enable_time_;
}

void NetsdkLogger::Deliver(int level, char* line) {
  // A unique_lock, because the branch without a callback has to let go of the mutex before it
  // forwards the line.
  std::unique_lock<std::mutex> lock(mutex_);
  if (callback_ == nullptr) {
    lock.unlock();
    // Without a host callback the kit's logger takes the line; a line that repeats word for
    // word is rate-limited.
    rtc::ForwardLogLine(SeverityOf(level), line, line);
    return;
  }
  // Checked again here because the level may have changed since the macro tested it, and direct
  // calls to NetsdkLog skip that test.
  if (ShouldLog(level)) callback_(user_data_, static_cast<unsigned>(level), line);
}

void FormatLogTime(char* buffer) {
  if (buffer == nullptr) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0. Microseconds are cut to milliseconds: 123456
  // prints as .123.
  snprintf(buffer, 64, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(tv.tv_usec / 1000));
}

void NetsdkLog(const char* file, int line, const char* function, int level, const char* tag,
               const char* format, ...) {
  NetsdkLogger& logger = NetsdkLogger::Instance();
  char time_text[64] = {0};
  // Read once, so a change of the flag meanwhile cannot select a timed prefix with an empty time.
  const bool with_time = logger.time_enabled();
  if (with_time) FormatLogTime(time_text);
  const char* slash = file ? strrchr(file, '/') : nullptr;
  const char* name = slash ? slash + 1 : (file ? file : "");
  const char* fn = function ? function : "";
  const char* level_name = LevelName(level);

  char prefix[512];
  if (tag != nullptr && tag[0] != '\0') {
    if (with_time) {
      snprintf(prefix, sizeof(prefix), "[%s][%s]<%s>[%s][%s->%s:%d] ", time_text, level_name, kTag,
               tag, name, fn, line);
    } else {
      snprintf(prefix, sizeof(prefix), "[%s]<%s>[%s][%s->%s:%d] ", level_name, kTag, tag, name, fn,
               line);
    }
  } else if (with_time) {
    snprintf(prefix, sizeof(prefix), "[%s][%s]<%s>[%s->%s:%d] ", time_text, level_name, kTag, name,
             fn, line);
  } else {
    snprintf(prefix, sizeof(prefix), "[%s]<%s>[%s->%s:%d] ", level_name, kTag, name, fn, line);
  }

  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so it gets a copy and `args` stays fresh for the
  // real pass.
  va_list measure;
  va_copy(measure, args);
  const int message_length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  const size_t prefix_length = strlen(prefix);
  // The length from vsnprintf excludes the terminator, which the extra bytes leave room for. A
  // prefix of 41 characters and the message "x=5" give 41 + 3 + 3 = 47 zeroed bytes. If measuring
  // fails or the message is empty, the line is the prefix alone.
  std::vector<char> text(prefix_length + (message_length > 0 ? message_length : 0) + 3, 0);
  memcpy(text.data(), prefix, prefix_length);
  if (message_length > 0) {
    vsnprintf(text.data() + prefix_length, text.size() - prefix_length, format, args);
  }
  va_end(args);
  logger.Deliver(level, text.data());
}

}  // namespace qivnet

int64_t QivnetNowNanos() {
  // The host tick counter never fails here; its time base is fixed at 1/1.
  return static_cast<int64_t>(rtc::HostTickNanos());
}

// The division drops the rest: 5015999999 ns gives 5015 ms.
int64_t QivnetNowMillis() { return QivnetNowNanos() / 1000000; }
