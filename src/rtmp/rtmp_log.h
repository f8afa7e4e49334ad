// Process-wide log of the RTMP client library (AMF codec, chunk stream, client). Messages
// carry a level 0 "CRIT" to 5 "DEBUG2"; level 6 lets everything through. An installed
// callback receives every message with its level; the built-in one prints "LEVEL: text" to
// standard error for messages at or below the level, and below level 6 it drops messages
// that contain "no-name" (the unnamed values of AMF dumps).
#ifndef RTMP_RTMP_LOG_H_
#define RTMP_RTMP_LOG_H_

#include <cstdarg>

enum RtmpLogLevel {
  kRtmpLogCrit = 0,
  kRtmpLogError = 1,
  kRtmpLogWarning = 2,
  kRtmpLogInfo = 3,
  kRtmpLogDebug = 4,
  kRtmpLogDebug2 = 5,
  kRtmpLogAll = 6,
};

using RtmpLogCallback = void (*)(int level, const char* format, va_list args);

void RTMP_LogSetLevel(int level);
int RTMP_LogGetLevel();
// A null callback restores the built-in one.
void RTMP_LogSetCallback(RtmpLogCallback callback);

void RTMP_Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif  // RTMP_RTMP_LOG_H_
