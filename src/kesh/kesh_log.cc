#include "kesh/kesh_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/rtcore/rtc_base/log_forwarding.h"

namespace kesh {
namespace {

constexpr int32_t kMinLevel = 1;
constexpr int kLineSize = 4096;

std::mutex g_lock;  // guards g_line
char g_line[kLineSize];
std::atomic<bool> g_enabled{false};

// Enables logging at load time and disables it at exit, so late lines from other static
// destructors are dropped instead of written through a torn-down stream.
struct LoggerLifetime {
  LoggerLifetime() { g_enabled.store(true); }
  ~LoggerLifetime() { g_enabled.store(false); }
} g_lifetime;

}  // namespace

void log_message(int32_t level, const char* function, int32_t line, const char* format, ...) {
  if (level < kMinLevel || !g_enabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_lock);
  // The newline goes at most at index kLineSize - 2, leaving room for the terminator.
  constexpr int kMaxText = kLineSize - 2;
  int length = std::snprintf(g_line, kLineSize - 1, "[KESH-%s:%d]", function, line);
  if (length < 0) return;
  if (length > kMaxText) length = kMaxText;
  va_list args;
  va_start(args, format);
  const int text = std::vsnprintf(g_line + length, kLineSize - 1 - length, format, args);
  va_end(args);
  if (text > 0) length += text;
  if (length > kMaxText) length = kMaxText;
  g_line[length] = '\n';
  g_line[length + 1] = '\0';
  rtc::ForwardLogLine(rtc::kLogInfo, std::string(function) + ":" + std::to_string(line), g_line);
}

}  // namespace kesh
