// The one line logger of the system. Every statement builds a LogLine, streams its text into
// it and destroys it; the destructor finishes the line and hands it to standard error (at or
// above the stderr threshold, which starts at kLogNone: nothing until the host asks for it) and
// to every registered LogSink that wants it.
//
//   RTC_LOG(kLogInfo) << "started " << n;          stream-style, gated by IsEnabled
//   RTC_LOG_ERRNO(kLogError) << "open failed";     appends the errno and its text
//   RTC_LOG_TAG(kLogWarning, "Tag") << "...";      "Tag: ..."
#ifndef COMMON_RTCORE_RTC_BASE_LOGGING_H_
#define COMMON_RTCORE_RTC_BASE_LOGGING_H_

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace rtc {

enum Severity : int32_t {
  kLogSensitive = 0,
  kLogVerbose = 1,
  kLogDebug = 2,
  kLogInfo = 3,
  kLogWarning = 4,
  kLogError = 5,
  kLogNone = 6,  // a threshold that lets nothing through
};

// Printed name of a severity: "SENSITIVE", "V", "D", "I", "W", "E", "NONE".
const char* SeverityName(Severity severity);

// Receives finished lines. Owned by whoever registered it; it must stay alive until it is
// unregistered.
class LogSink {
 public:
  explicit LogSink(int32_t sink_id = 0) : id(sink_id) {}
  virtual ~LogSink() = default;
  virtual void OnLogLine(const std::string& line) = 0;

  // A line addressed to a sink id (not 0) reaches only sinks with this id.
  int32_t id;
};

// Error context of a line: none, a system error number, or a code printed alone.
enum LogErrorContext : int32_t { kErrorNone = 0, kErrorErrno = 1, kErrorCode = 2 };

class LogLine {
 public:
  LogLine(const char* file, int line, Severity severity, LogErrorContext err_ctx = kErrorNone,
          int err = 0, int32_t sink_id = 0);
  LogLine(const char* file, int line, Severity severity, const char* tag, int32_t sink_id = 0);
  LogLine(const char* file, int line, Severity severity, const char* tag, const char* sub_tag,
          int32_t sink_id = 0);
  // Raw form for lines that arrive already formatted: no file, tag or severity prefix.
  explicit LogLine(Severity severity);
  ~LogLine();

  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& stream() { return stream_; }

  static bool IsEnabled(Severity severity);
  static void SetStderrThreshold(Severity severity);
  static void RegisterSink(LogSink* sink, Severity min_severity);
  static void UnregisterSink(LogSink* sink);
  static void SetThreadIds(bool on);
  static void WriteToStderr(const std::string& line);

  // For tests: the current global minimum and stderr threshold.
  static Severity GlobalMinimum();
  static Severity StderrThreshold();

 private:
  void WritePrefix(const char* file, int line);

  std::ostringstream stream_;
  Severity severity_;
  int32_t sink_id_;
  std::string tag_;
  std::string error_suffix_;
};

// Where a task or message was posted from: function name and "file.cc:123" (static texts).
class Location {
 public:
  Location() = default;
  Location(const char* function_name, const char* file_and_line)
      : function_name_(function_name), file_and_line_(file_and_line) {}

  const char* function_name() const { return function_name_; }
  const char* file_and_line() const { return file_and_line_; }
  std::string ToString() const;

 private:
  const char* function_name_ = "Unknown";
  const char* file_and_line_ = "Unknown";
};

// vsnprintf into `buffer`; output that does not fit is cut and size - 1 is returned.
int FormatInto(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Base name of a path: the text after the last '/' or '\\'.
const char* PathBaseName(const char* path);

class LogVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

#define RTC_LOG_STRINGIFY_INNER(x) #x
#define RTC_LOG_STRINGIFY(x) RTC_LOG_STRINGIFY_INNER(x)
#define RTC_FROM_HERE \
  ::rtc::Location(__func__, ::rtc::PathBaseName(__FILE__ ":" RTC_LOG_STRINGIFY(__LINE__)))

#define RTC_LOG_IF_ENABLED(sev, ...)                               \
  !::rtc::LogLine::IsEnabled(::rtc::sev) ? (void)0                  \
                                         : ::rtc::LogVoidify() &    \
                                               ::rtc::LogLine(__VA_ARGS__).stream()

#define RTC_LOG(sev) RTC_LOG_IF_ENABLED(sev, __FILE__, __LINE__, ::rtc::sev)
#define RTC_LOG_ERRNO(sev) \
  RTC_LOG_IF_ENABLED(sev, __FILE__, __LINE__, ::rtc::sev, ::rtc::kErrorErrno, errno)
#define RTC_LOG_ERR_CODE(sev, code) \
  RTC_LOG_IF_ENABLED(sev, __FILE__, __LINE__, ::rtc::sev, ::rtc::kErrorCode, code)
#define RTC_LOG_TAG(sev, tag) RTC_LOG_IF_ENABLED(sev, __FILE__, __LINE__, ::rtc::sev, tag)

#endif  // COMMON_RTCORE_RTC_BASE_LOGGING_H_
