/*
 * Routes the library's messages to one process-wide callback. RTMP_Log hands its arguments on
 * unfiltered; the level test, the formatting and the "no-name" filter belong to the built-in
 * callback, so an installed one has to do its own. RTMP_LogHex sends its rows through RTMP_Log
 * without looking at the hex dump switch, which callers must ask for themselves. Level, switch and
 * callback are separate atomics, so they can change while other threads log.
 */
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
std::atomic<bool> g_hex_dump{false};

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
  // Read once, so that both tests below use the same level even if another thread changes it
  // meanwhile.
  int threshold = g_level.load(std::memory_order_relaxed);
  if (level > threshold) return;
  char text[kLogBufferSize];
  vsnprintf(text, sizeof(text), format, args);
  if (threshold < kRtmpLogAll && strstr(text, "no-name") != nullptr) return;
  // A negative level can pass the threshold test but must not index the table; it prints as "ALL",
  // as level 6 does.
  const char* name = level >= 0 && level < kRtmpLogAll ? kLevelNames[level] : "ALL";
  // The longest prefix, "WARNING: ", takes 9 of the 16 extra bytes, so a full text is not cut a
  // second time.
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

void RTMP_LogSetHexDump(bool on) { g_hex_dump.store(on, std::memory_order_relaxed); }

bool RTMP_LogHexDumpEnabled() { return g_hex_dump.load(std::memory_order_relaxed); }

void RTMP_LogHex(int level, const uint8_t* data, size_t length) {
  constexpr size_t kPerLine = 16;
  static const char kDigits[] = "0123456789abcdef";
  for (size_t offset = 0; offset < length; offset += kPerLine) {
    const size_t n = length - offset < kPerLine ? length - offset : kPerLine;
    char line[kPerLine * 3 + 1 + kPerLine + 1];
    char* p = line;
    // A short last row is padded with blanks to keep the character column aligned: of 20 bytes,
    // the second row has 4 and 12 blank cells.
    for (size_t i = 0; i < kPerLine; ++i) {
      if (i < n) {
        *p++ = kDigits[data[offset + i] >> 4];
        *p++ = kDigits[data[offset + i] & 0x0F];
      } else {
        *p++ = ' ';
        *p++ = ' ';
      }
      *p++ = ' ';
    }
    *p++ = ' ';
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = data[offset + i];
      *p++ = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    *p = '\0';
    RTMP_Log(level, "%04zx: %s", offset, line);
  }
}

void RTMP_Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_callback.load()(level, format, args);
  va_end(args);
}
