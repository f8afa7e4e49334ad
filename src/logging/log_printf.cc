#include "logging/log_printf.h"

#include <cstdarg>
#include <cstdio>

void LogPrintf(rtc::Severity severity, const char* tag, const char* file, int line,
               const char* format, ...) {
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
