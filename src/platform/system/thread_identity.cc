#include "platform/system/thread_identity.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

int32_t CurrentThreadId() {
  // Cached per thread: the id never changes and logging asks for it on every line.
  thread_local const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
  return tid;
}

int32_t CurrentProcessId() { return static_cast<int32_t>(getpid()); }

void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameLength).c_str());
}

std::string CurrentThreadName() {
  char buf[kMaxThreadNameLength + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) return std::string();
  return buf;
}

}  // namespace platform
