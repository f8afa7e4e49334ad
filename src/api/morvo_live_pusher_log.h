// The tagged log lines of the files that make up MorvoLivePusher; only those files include it.
#ifndef API_MORVO_LIVE_PUSHER_LOG_H_
#define API_MORVO_LIVE_PUSHER_LOG_H_

#include "logging/log_printf.h"

// The tag, and the source name the lines carry.
inline constexpr char kPusherLogTag[] = "MorvoLivePusher";

#define LOG_DEBUG(...) \
  LogPrintf(rtc::kLogDebug, kPusherLogTag, kPusherLogTag, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) LogPrintf(rtc::kLogInfo, kPusherLogTag, kPusherLogTag, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) \
  LogPrintf(rtc::kLogError, kPusherLogTag, kPusherLogTag, __LINE__, __VA_ARGS__)

#endif  // API_MORVO_LIVE_PUSHER_LOG_H_
