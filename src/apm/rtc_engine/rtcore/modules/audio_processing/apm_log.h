// The audio processing module's log sink. Every line is "[PelmorApm]: (file: line) " followed
// by the formatted body, at most 2047 characters in all, handed once to one process-wide sink
// (the kit's logger, each call site rate-limited, until the host sets its own). The sink may be
// set from any thread while others log.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_APM_LOG_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_APM_LOG_H_

#include <cstdarg>

namespace pelmor_apm {

// Receives a finished line and its length in bytes.
typedef void (*ApmLogSink)(const char* line, int length);

constexpr int kApmLogLineSize = 2048;
constexpr int kApmLogPrefixSize = 256;

// The callback becomes the sink; null restores the kit's logger. Returns 0.
int ApmLogSetSink(ApmLogSink sink);

// Hands a finished line from call site `source`:`line` to the kit's logger, rate-limited per
// call site. The effect code's logger shares it.
void ForwardToKitLog(const char* source, int line, const char* text);

// Writes "<tag>: (file: line) " (the prefix bounded to kApmLogPrefixSize bytes) and the
// formatted body into `text`, kApmLogLineSize bytes, NUL-terminated; returns the length. Only
// the file's base name is kept. The effect code's formatter shares it.
int FormatLogLine(char* text, const char* tag, const char* file, int line, const char* format,
                  va_list args);

// Formats one line for the call site `file`:`line` and hands it to the sink.
void ApmLog(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace pelmor_apm

// Logs with the module's own source name, never the build path: every file that uses it
// defines, once, before its first use,
//   constexpr char kApmLogSource[] = "mdf";
// in its own (anonymous or module) namespace.
#define APM_LOG(...) ::pelmor_apm::ApmLog(kApmLogSource, __LINE__, __VA_ARGS__)

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_APM_LOG_H_
