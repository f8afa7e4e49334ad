// The tagged log lines of the engine proxy's files; only those files include it.
#ifndef API_INTERACTIVE_MORVO_RTC_ENGINE_PROXY_LOG_H_
#define API_INTERACTIVE_MORVO_RTC_ENGINE_PROXY_LOG_H_

#include "logging/log_printf.h"

inline constexpr char kProxyLogTag[] = "MorvoRTCEngineProxy";
#define PROXY_DEBUG(...) \
  LogPrintf(rtc::kLogDebug, kProxyLogTag, kProxyLogTag, __LINE__, __VA_ARGS__)
#define PROXY_ERROR(...) \
  LogPrintf(rtc::kLogError, kProxyLogTag, kProxyLogTag, __LINE__, __VA_ARGS__)

#endif  // API_INTERACTIVE_MORVO_RTC_ENGINE_PROXY_LOG_H_
