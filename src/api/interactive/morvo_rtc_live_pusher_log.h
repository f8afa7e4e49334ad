// The tagged log lines of the interactive pusher's files; only those files include it.
#ifndef API_INTERACTIVE_MORVO_RTC_LIVE_PUSHER_LOG_H_
#define API_INTERACTIVE_MORVO_RTC_LIVE_PUSHER_LOG_H_

#include "logging/log_printf.h"

// The tag, and the source name the lines carry.
inline constexpr char kRtcPusherTag[] = "MorvoRTCLivePusher";
#define RTC_PUSHER_DEBUG(...) \
  LogPrintf(rtc::kLogDebug, kRtcPusherTag, kRtcPusherTag, __LINE__, __VA_ARGS__)
#define RTC_PUSHER_ERROR(...) \
  LogPrintf(rtc::kLogError, kRtcPusherTag, kRtcPusherTag, __LINE__, __VA_ARGS__)

#endif  // API_INTERACTIVE_MORVO_RTC_LIVE_PUSHER_LOG_H_
