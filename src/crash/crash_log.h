// The crash SDK's own log: printf-style lines with a numeric level (1 detail, 2 progress,
// 4 error) and a "unit:line" tag, handed to a settable sink. Without a sink the lines are
// dropped.
#ifndef CRASH_CRASH_LOG_H_
#define CRASH_CRASH_LOG_H_

#include <functional>

namespace avbase {
namespace crash {

using CrashLogSink = std::function<void(int level, const char* tag, const char* text)>;

class CrashLogger {
 public:
  static void SetSink(CrashLogSink sink, int min_level = 0);
};

// Formats into 2048 bytes; the sink sees the level, the tag "unit:line" and the text.
void CrashLog(int level, const char* unit, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace crash
}  // namespace avbase

// `unit` is the unit's name constant.
#define CRASH_LOG(level, unit, ...) ::avbase::crash::CrashLog(level, unit, __LINE__, __VA_ARGS__)

#endif  // CRASH_CRASH_LOG_H_
