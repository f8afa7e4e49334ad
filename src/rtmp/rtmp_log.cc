#include "rtmp/rtmp_log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/rtcore/rtc_base/log_forwarding.h"

namespace {

constexpr int kLogBufferSize = 2048;
const char* const kLevelNames[] = {"CRIT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};

std::atomic<int> g_level{kRtmpLogWarning};

rtc::Severity SeverityOf(int level) {
  switch (level) {
    case kRtmpLogCrit:
    case kRtmpLogError:
      return rtc::kLogError;
    case kRtmpLogWarning:
      return rtc::kLogWarning;
    case kRtmpLogInfo:
      return rtc::kLogInfo;
    case kRtmpLogDebug:
      return rtc::kLogDebug;
    default:
      return rtc::kLogVerbose;
  }
}

// Without a callback of the caller's the lines go to the kit's logger, each call site (its
// format) rate-limited.
void DefaultCallback(int level, const char* format, va_list args) {
  int threshold = g_level.load(std::memory_order_relaxed);
  if (level > threshold) return;
  char text[kLogBufferSize];
  vsnprintf(text, sizeof(text), format, args);
  if (threshold < kRtmpLogAll && strstr(text, "no-name") != nullptr) return;
  const char* name = level >= 0 && level < kRtmpLogAll ? kLevelNames[level] : "ALL";
  char line[kLogBufferSize + 16];
  snprintf(line, sizeof(line), "%s: %s", name, text);
  rtc::ForwardLogLine(SeverityOf(level),
                      "rtmp:" + std::to_string(reinterpret_cast<uintptr_t>(format)), line);
}

std::atomic<RtmpLogCallback> g_callback{&DefaultCallback};

}  // namespace

void RTMP_LogSetLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

int RTMP_LogGetLevel() { return g_level.load(std::memory_order_relaxed); }

void RTMP_LogSetCallback(RtmpLogCallback callback) {
  g_callback.store(callback != nullptr ? callback : &DefaultCallback);
}

void RTMP_Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_callback.load()(level, format, args);
  va_end(args);
}
