// Log settings of the whole process: the log level and the console switch are kept here and
// handed to the log adapter, which drives the standard-error threshold and the log files. The
// host calls these from one thread, normally before it makes a pusher. Also the engine's own
// tagged log line, which its source files share.
#include <cstdarg>
#include <cstdio>

#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "logging/vyx_log_adapter.h"

namespace engine {
namespace {

constexpr int kLogSettingsLine = 6240;
constexpr int32_t kInitialLogLevel = 3;

int32_t g_log_level = kInitialLogLevel;
bool g_console_enabled = false;

}  // namespace

void internal::EngineLog(rtc::Severity severity, int line, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  LogPrintf(severity, kEngineTag, kEngineFile, line, "%s", text);
}

void NativeLivePusher::SetLogLevel(int32_t level) {
  if (level == g_log_level) return;
  g_log_level = level;
  VyxLogAdapter& adapter = VyxLogAdapter::GetInstance();
  adapter.SetLogLevel(level);
  adapter.SetConsoleLevel(g_console_enabled, level);
}

void NativeLivePusher::SetConsoleEnabled(bool enabled) {
  LogPrintf(rtc::kLogInfo, internal::kEngineTag, internal::kEngineFile, kLogSettingsLine,
            "SetConsoleEnabled");
  g_console_enabled = enabled;
  VyxLogAdapter::GetInstance().SetConsoleLevel(enabled, g_log_level);
}

bool NativeLivePusher::SetLogPath(const std::string& path, int32_t max_part_file_size_kb) {
  // A negative size would reach the adapter as a huge unsigned part size.
  const uint64_t part_kb = max_part_file_size_kb > 0 ? max_part_file_size_kb : 0;
  return VyxLogAdapter::GetInstance().Init(path, g_log_level, part_kb);
}

}  // namespace engine
