/*
 * Formats log lines and passes them to one sink shared by the whole process. The sink and minimum
 * level sit behind a mutex, and lines below that level are dropped before any formatting is done.
 */
#include "crash/crash_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

namespace avbase {
namespace crash {
namespace {

struct LoggerState {
  std::mutex lock;
  int min_level = 0;
  CrashLogSink sink;
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // used until exit, never destroyed
  return *state;
}

constexpr size_t kLineBytes = 2048;

}  // namespace

void CrashLogger::SetSink(CrashLogSink sink, int min_level) {
  LoggerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.sink = std::move(sink);
  state.min_level = min_level;
}

void CrashLog(int level, const char* unit, int line, const char* format, ...) {
  LoggerState& state = State();
  CrashLogSink sink;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.sink || level < state.min_level) return;
    // The sink is copied and called after the lock is released, so it may itself log or replace
    // the sink without deadlocking.
    sink = state.sink;
  }
  char text[kLineBytes];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  char tag[256];
  snprintf(tag, sizeof(tag), "%s:%d", unit, line);
  sink(level, tag, text);
}

}  // namespace crash
}  // namespace avbase
