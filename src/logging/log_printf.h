// The printf-style tagged logger of the media components. Every line is "[tag]" followed
// directly by the text, cut to 2047 characters, and is addressed to the log-file chain
// (sink id 2), whose sinks take it by their own thresholds. A line below every sink's and
// stderr's threshold would reach no one and is dropped before it is formatted.
//
//   VYX_LOG(rtc::kLogInfo, "VideoRender", "size %dx%d", w, h);
#ifndef LOGGING_LOG_PRINTF_H_
#define LOGGING_LOG_PRINTF_H_

#include <cstdint>

#include "common/rtcore/rtc_base/logging.h"

// Sink id of the log-file chain.
constexpr int32_t kLogFileSinkId = 2;

void LogPrintf(rtc::Severity severity, const char* tag, const char* file, int line,
               const char* format, ...) __attribute__((format(printf, 5, 6)));

#define VYX_LOG(sev, tag, ...) LogPrintf(sev, tag, __FILE__, __LINE__, __VA_ARGS__)

#endif  // LOGGING_LOG_PRINTF_H_
