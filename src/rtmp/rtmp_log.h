// Process-wide log of the RTMP client library (AMF codec, chunk stream, client). Messages
// carry a level 0 "CRIT" to 5 "DEBUG2"; level 6 lets everything through. An installed
// callback receives every message with its level; the built-in one forwards "LEVEL: text" to
// the kit's logger (each call site rate-limited) for messages at or below the level, and below
// level 6 it drops messages that contain "no-name" (the unnamed values of AMF dumps).
#ifndef RTMP_RTMP_LOG_H_
#define RTMP_RTMP_LOG_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>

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

// Hex dumps of every sent chunk header and message body at level 5. Off by default: a dump
// costs a formatted line per 16 bytes, and the pusher's callback discards that level. Command
// bodies are never dumped, since connect and publish carry the stream key.
void RTMP_LogSetHexDump(bool on);
bool RTMP_LogHexDumpEnabled();
// One message per 16 bytes: the offset, the bytes in hex and their printable characters.
void RTMP_LogHex(int level, const uint8_t* data, size_t length);

#endif  // RTMP_RTMP_LOG_H_
