/*
 * Gets and compares thread identities through pthreads and the platform layer; a null name is
 * passed on as an empty one.
 */
#include "common/rtcore/rtc_base/platform_thread_types.h"

#include "platform/system/thread_identity.h"

namespace rtc {

PlatformThreadId CurrentThreadId() { return platform::CurrentThreadId(); }

PlatformThreadRef CurrentThreadRef() { return pthread_self(); }

bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b) {
  return pthread_equal(a, b) != 0;
}

void NameCurrentThread(const char* name) { platform::SetCurrentThreadName(name ? name : ""); }

}  // namespace rtc
