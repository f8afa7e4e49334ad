#include "logging/log_printf.h"

#include <cstdarg>
#include <cstdio>

#include "platform/system/platform_log.h"

namespace {

rtc::Severity ToSeverity(platform::LogLevel level) {
  switch (level) {
    case platform::LogLevel::kVerbose:
      return rtc::kLogVerbose;
    case platform::LogLevel::kInfo:
      return rtc::kLogInfo;
    case platform::LogLevel::kWarning:
      return rtc::kLogWarning;
    case platform::LogLevel::kError:
      break;
  }
  return rtc::kLogError;
}

void ForwardPlatformLine(platform::LogLevel level, const char* file, int line, const char* tag,
                         const char* text) {
  LogPrintf(ToSeverity(level), tag, file, line, "%s", text);
}

// The platform stand-ins log through this library from the moment it is loaded.
const bool kPlatformLinesForwarded = [] {
  platform::SetLogHook(&ForwardPlatformLine);
  return true;
}();

}  // namespace

void LogPrintf(rtc::Severity severity, const char* tag, const char* file, int line,
               const char* format, ...) {
  // Below every sink's threshold and stderr's the line would reach no one: skip the formatting
  // (debug lines of the media path come per frame).
  if (severity < rtc::LogLine::GlobalMinimum()) return;
  char buffer[2048] = {};
  int used = snprintf(buffer, sizeof(buffer), "[%s]", tag ? tag : "");
  if (used < 0) used = 0;
  if (used < static_cast<int>(sizeof(buffer)) - 1) {
    va_list args;
    va_start(args, format);
    vsnprintf(buffer + used, sizeof(buffer) - used, format, args);
    va_end(args);
  }
  rtc::LogLine(file, line, severity, rtc::kErrorNone, 0, kLogFileSinkId).stream() << buffer;
}
