/*
 * Formats printf-style log lines and passes them to one process-wide hook, dropping them while
 * none is set.
 */
#include "platform/system/platform_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace platform {
namespace {

std::atomic<LogHook> g_hook{nullptr};

}  // namespace

LogHook SetLogHook(LogHook hook) { return g_hook.exchange(hook); }

void LogFormat(LogLevel level, const char* file, int line, const char* tag, const char* format,
               ...) {
  // Loaded once, so removing the hook meanwhile cannot make the pointer null between check and
  // call.
  LogHook hook = g_hook.load();
  if (!hook) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // The text lives on this stack frame; a hook that keeps it must copy it.
  hook(level, file, line, tag ? tag : "", text);
}

}  // namespace platform
