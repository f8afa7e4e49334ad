/*
 * Hands libav's log lines to the platform log: RouteLibavLogs installs Forward once, and Forward
 * filters, formats and trims each line.
 */
#include "platform/system/libav_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/system/platform_log.h"

namespace platform {
namespace {

constexpr char kTag[] = "libav";

void Forward(void* context, int level, const char* format, va_list args) {
  // libav's levels grow as messages get less severe, and a custom callback has to apply the level
  // itself.
  if (level > av_log_get_level()) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(context, level, format, args, line, sizeof(line), &print_prefix);
  size_t length = strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
  // A message of nothing but line breaks is empty after the trim.
  if (length == 0) return;
  PLATFORM_LOG(level <= AV_LOG_ERROR ? LogLevel::kError : LogLevel::kWarning, kTag, "%s", line);
}

}  // namespace

void RouteLibavLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(&Forward);
  });
}

}  // namespace platform
