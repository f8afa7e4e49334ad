// Identity of the calling OS thread: its id (the kernel thread id, used in log lines and the
// thread registry), its pthread reference, and its name (cut to the 15 characters Linux keeps).
#ifndef COMMON_RTCORE_RTC_BASE_PLATFORM_THREAD_TYPES_H_
#define COMMON_RTCORE_RTC_BASE_PLATFORM_THREAD_TYPES_H_

#include <pthread.h>

#include <cstdint>

namespace rtc {

using PlatformThreadId = int32_t;
using PlatformThreadRef = pthread_t;

PlatformThreadId CurrentThreadId();
PlatformThreadRef CurrentThreadRef();
bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b);
void NameCurrentThread(const char* name);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_PLATFORM_THREAD_TYPES_H_
