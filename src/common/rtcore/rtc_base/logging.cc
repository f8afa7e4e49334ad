/*
 * Turns each logging statement into one finished line and delivers it. Constructors write the
 * prefix and tag, the caller streams its text, and the destructor appends any error suffix and the
 * newline, then writes to standard error and calls the sinks. One process-wide state holds the
 * sink list, under a lock, and atomic thresholds that are read without it. A change to the sinks
 * or the stderr threshold recomputes the global minimum, which the logging macros test before they
 * build a line.
 */
#include "common/rtcore/rtc_base/logging.h"

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <new>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"
#include "platform/system/thread_identity.h"

namespace rtc {
namespace {

struct SinkEntry {
  LogSink* sink;
  Severity min_severity;
};

// Process-wide logger state. Built on first use and never destroyed, so lines logged from
// static destructors or detached threads still find it.
struct LoggerState {
  std::atomic<int32_t> stderr_threshold{kLogNone};
  std::atomic<int32_t> global_minimum{kLogNone};
  std::atomic<bool> thread_ids{false};
  CriticalSection sink_lock;  // recursive: a sink may log from inside its delivery
  std::vector<SinkEntry> sinks;

  // Called with sink_lock held.
  void RecomputeGlobalMinimum() {
    // The lowest level that anyone listens at: with stderr at kLogNone (6) and sinks at 1 and 4
    // the result is 1; with no sinks it stays 6.
    int32_t min = stderr_threshold.load();
    for (const SinkEntry& e : sinks) {
      if (e.min_severity < min) min = e.min_severity;
    }
    global_minimum.store(min);
  }
};

LoggerState& State() {
  // Initialising a function-local static is thread-safe, so racing first callers get one object.
  // Placement new into raw static storage means no destructor is run for it at exit.
  static LoggerState* const state = [] {
    alignas(LoggerState) static unsigned char storage[sizeof(LoggerState)];
    return new (storage) LoggerState();
  }();
  return *state;
}

const char* const kSeverityNames[] = {"SENSITIVE", "V", "D", "I", "W", "E", "NONE"};

}  // namespace

const char* SeverityName(Severity severity) {
  if (severity < kLogSensitive || severity > kLogNone) return "NONE";
  return kSeverityNames[severity];
}

const char* PathBaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* backslash = strrchr(path, '\\');
  const char* last = slash > backslash ? slash : backslash;
  return last ? last + 1 : path;
}

LogLine::LogLine(const char* file, int line, Severity severity, LogErrorContext err_ctx, int err,
                 int32_t sink_id)
    : severity_(severity), sink_id_(sink_id) {
  WritePrefix(file, line);
  if (err_ctx != kErrorNone) {
    // A stream of its own, because hex and the fill character would stick to stream_ and change
    // the numbers the caller prints next. The cast shows a negative code as its bit pattern: -1
    // gives 0xffffffff.
    std::ostringstream suffix;
    suffix << "[0x" << std::setfill('0') << std::hex << std::setw(8) << static_cast<uint32_t>(err)
           << "]";
    if (err_ctx == kErrorErrno) {
      char buf[256];
      // GNU strerror_r returns the message, which may or may not live in buf.
      const char* text = strerror_r(err, buf, sizeof(buf));
      suffix << " " << text;
    }
    error_suffix_ = suffix.str();
  }
}

LogLine::LogLine(const char* file, int line, Severity severity, const char* tag, int32_t sink_id)
    : LogLine(file, line, severity, kErrorNone, 0, sink_id) {
  tag_ = tag ? tag : "";
  stream_ << tag_ << ": ";
}

LogLine::LogLine(const char* file, int line, Severity severity, const char* tag,
                 const char* sub_tag, int32_t sink_id)
    : LogLine(file, line, severity, kErrorNone, 0, sink_id) {
  tag_ = tag ? tag : "";
  if (sub_tag && *sub_tag) tag_ += std::string("_") + sub_tag;
  stream_ << tag_ << ": ";
}

LogLine::LogLine(Severity severity) : severity_(severity), sink_id_(0) {
  if (State().thread_ids.load()) stream_ << "[" << CurrentThreadId() << "] ";
}

void LogLine::WritePrefix(const char* file, int line) {
  if (State().thread_ids.load()) {
    stream_ << "[" << platform::CurrentProcessId() << ":" << CurrentThreadId() << "] ";
  }
  stream_ << "[" << SeverityName(severity_) << "] ";
  if (file) stream_ << "(" << PathBaseName(file) << ":" << line << "): ";
}

LogLine::~LogLine() {
  if (!error_suffix_.empty()) stream_ << " : " << error_suffix_;
  stream_ << "\n";
  const std::string text = stream_.str();
  LoggerState& state = State();
  // kLogNone, the initial threshold, keeps standard error silent: the library writes there only
  // once the host asks for it.
  const int32_t threshold = state.stderr_threshold.load();
  // The first test matters for a line whose own severity is kLogNone: 6 >= 6 alone would let it
  // through the silent threshold.
  if (threshold < kLogNone && severity_ >= threshold) WriteToStderr(text);

  // Delivery holds the lock, so sinks are called one at a time and a slow one delays other logging
  // threads. UnregisterSink takes the same lock, so it waits for a delivery running on another
  // thread to end.
  ScopedCriticalSection lock(&state.sink_lock);
  for (size_t i = 0; i < state.sinks.size(); ++i) {
    // Copied, and looped over by index, because a sink may register or unregister from inside
    // OnLogLine, which can move the vector's elements.
    const SinkEntry entry = state.sinks[i];
    if ((sink_id_ == 0 || sink_id_ == entry.sink->id) && severity_ >= entry.min_severity) {
      entry.sink->OnLogLine(text);
    }
  }
}

bool LogLine::IsEnabled(Severity severity) { return severity >= State().global_minimum.load(); }

void LogLine::SetStderrThreshold(Severity severity) {
  LoggerState& state = State();
  ScopedCriticalSection lock(&state.sink_lock);
  state.stderr_threshold.store(severity);
  state.RecomputeGlobalMinimum();
}

void LogLine::RegisterSink(LogSink* sink, Severity min_severity) {
  LoggerState& state = State();
  ScopedCriticalSection lock(&state.sink_lock);
  state.sinks.push_back({sink, min_severity});
  state.RecomputeGlobalMinimum();
}

void LogLine::UnregisterSink(LogSink* sink) {
  LoggerState& state = State();
  ScopedCriticalSection lock(&state.sink_lock);
  // Takes out the first match, so a sink registered twice needs two calls; an unknown sink changes
  // nothing. The break is needed because erase invalidates the iterator.
  for (auto it = state.sinks.begin(); it != state.sinks.end(); ++it) {
    if (it->sink == sink) {
      state.sinks.erase(it);
      break;
    }
  }
  state.RecomputeGlobalMinimum();
}

void LogLine::SetThreadIds(bool on) { State().thread_ids.store(on); }

Severity LogLine::GlobalMinimum() { return static_cast<Severity>(State().global_minimum.load()); }

Severity LogLine::StderrThreshold() {
  return static_cast<Severity>(State().stderr_threshold.load());
}

void LogLine::WriteToStderr(const std::string& line) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  struct tm local;
  localtime_r(&seconds, &local);
  char stamp[120];
  FormatInto(stamp, sizeof(stamp), "[%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d]", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(tv.tv_usec / 1000));
  // The line goes in as an argument, not as the format, so a percent sign in the text prints as it
  // is. It already ends in a newline.
  fprintf(stderr, "%s %s", stamp, line.c_str());
  fflush(stderr);
}

std::string Location::ToString() const {
  char buf[256];
  FormatInto(buf, sizeof(buf), "%s@%s", function_name_, file_and_line_);
  return buf;
}

int FormatInto(char* buffer, size_t size, const char* format, ...) {
  if (size == 0) return 0;
  va_list args;
  va_start(args, format);
  int len = vsnprintf(buffer, size, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted: ten characters for a buffer of 8 give 10, and the
  // caller gets 7, the number actually stored.
  if (len < 0 || static_cast<size_t>(len) >= size) {
    buffer[size - 1] = '\0';
    return static_cast<int>(size - 1);
  }
  return len;
}

}  // namespace rtc
