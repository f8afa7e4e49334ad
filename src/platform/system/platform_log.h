// The log hook of the platform stand-ins. They sit below the kit's logger, so their lines go
// through a hook that the logging library installs when it is loaded; while no hook is set the
// lines are dropped (the kit prints nothing to stdout or stderr itself).
//
//   PLATFORM_LOG(platform::LogLevel::kError, "EglContext", "eglMakeCurrent failed %x", err);
#ifndef PLATFORM_SYSTEM_PLATFORM_LOG_H_
#define PLATFORM_SYSTEM_PLATFORM_LOG_H_

namespace platform {

enum class LogLevel { kVerbose, kInfo, kWarning, kError };

// Receives one formatted line (at most 2047 characters) with the source position of the call.
using LogHook = void (*)(LogLevel level, const char* file, int line, const char* tag,
                         const char* text);

// Installs `hook` (null removes it); safe from any thread. Returns the previous hook.
LogHook SetLogHook(LogHook hook);

void LogFormat(LogLevel level, const char* file, int line, const char* tag, const char* format,
               ...) __attribute__((format(printf, 5, 6)));

}  // namespace platform

#define PLATFORM_LOG(level, tag, ...) \
  ::platform::LogFormat(level, __FILE__, __LINE__, tag, __VA_ARGS__)

#endif  // PLATFORM_SYSTEM_PLATFORM_LOG_H_
