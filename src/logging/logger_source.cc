/*
 * Passes lines of the stream logger on to the attached sinks. A line that meets the registered
 * severity arrives in OnLogLine, gets its stamp and goes to WriteToSinks; Log takes the same way
 * without stamp or severity check. lock_ is held while sinks write, so a slow sink also holds up
 * AddSink and RemoveSink.
 */
#include "logging/logger_source.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "logging/log_clock.h"

namespace tarvel {
namespace {

// The file stamp is always UTC+8, whatever the device's time zone.
constexpr int64_t kStampOffsetSeconds = 8 * 3600;

}  // namespace

rtc::Severity LevelToSeverity(int32_t level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
    case 3:
      return static_cast<rtc::Severity>(level);
    case 4:
      return rtc::kLogWarning;
    case 5:
    case 6:
      // Level 6 still lets errors through; only 7 asks for kLogNone.
      return rtc::kLogError;
    case 7:
      return rtc::kLogNone;
    default:
      return rtc::kLogWarning;
  }
}

std::string FormatLogStamp(int64_t micros) {
  // Floor division, so a reading before the epoch still yields a valid time of day.
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  // For -1000 the division gives 0 and -1000; this turns them into second -1 and 999000, which
  // prints as 07:59:59.999.
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  // Shifting the seconds and then formatting as UTC gives UTC+8 without reading the local zone.
  const time_t shifted = static_cast<time_t>(seconds + kStampOffsetSeconds);
  struct tm utc = {};
  gmtime_r(&shifted, &utc);
  char buf[128];
  size_t len = strftime(buf, sizeof(buf), "%H:%M:%S.", &utc);
  snprintf(buf + len, sizeof(buf) - len, "%03d ", static_cast<int>(rest / 1000));
  return buf;
}

LoggerSource::LoggerSource(int32_t id, int32_t level) : rtc::LogSink(id), level_(level) {
  // This setting is static, so it affects the whole process, and the destructor leaves it on.
  rtc::LogLine::SetThreadIds(true);
  rtc::LogLine::RegisterSink(this, LevelToSeverity(level));
  SetLevel(level);
}

LoggerSource::~LoggerSource() {
  rtc::LogLine::UnregisterSink(this);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  sinks_.clear();
}

void LoggerSource::SetLevel(int32_t level) {
  // The severity is handed over at registration, so a new one means registering again.
  rtc::LogLine::UnregisterSink(this);
  rtc::LogLine::RegisterSink(this, LevelToSeverity(level));
  level_.store(level);
}

void LoggerSource::AddSink(std::shared_ptr<LoggerSinkInterface> sink) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  sinks_.push_back(std::move(sink));
}

void LoggerSource::RemoveSink(const std::shared_ptr<LoggerSinkInterface>& sink) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void LoggerSource::OnLogLine(const std::string& line) {
  // Level 7 registers with kLogNone, which still admits lines logged at kLogNone itself; this
  // check drops those.
  if (level_.load() == kLogLevelOff) return;
  const std::string text = FormatLogStamp(LogClockMicros()) + line;
  WriteToSinks(text);
}

void LoggerSource::Log(const std::string& text) {
  if (level_.load() == kLogLevelOff) return;
  WriteToSinks(text);
}

void LoggerSource::WriteToSinks(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // By index: a writer that removes a sink from inside Write must not break the walk.
  for (size_t i = 0; i < sinks_.size(); ++i) {
    // The copy keeps the sink alive if its own Write removes it from sinks_.
    std::shared_ptr<LoggerSinkInterface> sink = sinks_[i];
    sink->Write(text);
  }
}

LoggerSourceFactory& LoggerSourceFactory::GetInstance() {
  static LoggerSourceFactory factory;
  return factory;
}

std::shared_ptr<LoggerSourceInterface> LoggerSourceFactory::Create(int32_t id, int32_t level) {
  return std::make_shared<LoggerSource>(id, level);
}

void LoggerSourceFactory::Destroy(std::shared_ptr<LoggerSourceInterface>* source) {
  // Drops the caller's reference only; the source unregisters when its last owner lets go.
  if (source) source->reset();
}

}  // namespace tarvel
