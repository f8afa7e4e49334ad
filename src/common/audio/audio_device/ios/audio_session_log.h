// Log lines of the audio session classes: "<Audio> [IOS] [Func:<method>] <text>".
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_SESSION_LOG_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_SESSION_LOG_H_

#include "common/rtcore/rtc_base/logging.h"

#define IOS_AUDIO_LOG(sev, func) RTC_LOG(sev) << "<Audio> [IOS] [Func:" << (func) << "] "

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_SESSION_LOG_H_
