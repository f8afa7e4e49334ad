/*
 * Implements the thread wrappers on pthreads, with the counting event built from a caller's
 * counter, mutex and condition variable. Signalling lowers the counter and waiting tests it under
 * the same mutex, so a signal sent before the wait begins is not lost. Waiting leaves the counter
 * unchanged, so without re-arming the next wait returns at once.
 */
#include "codec/h264/common/pike_thread_lib.h"

#include <sched.h>
#include <unistd.h>

namespace PikeCommon {

int32_t PikeMutexInit(PikeMutex* mutex) { return pthread_mutex_init(mutex, nullptr); }
int32_t PikeMutexLock(PikeMutex* mutex) { return pthread_mutex_lock(mutex); }
int32_t PikeMutexUnlock(PikeMutex* mutex) { return pthread_mutex_unlock(mutex); }
int32_t PikeMutexDestroy(PikeMutex* mutex) { return pthread_mutex_destroy(mutex); }

int32_t PikeEventOpen(PikeCondition* condition) { return pthread_cond_init(condition, nullptr); }
int32_t PikeEventClose(PikeCondition* condition) { return pthread_cond_destroy(condition); }

int32_t PikeEventSignal(PikeCondition* condition, PikeMutex* mutex, int32_t* counter) {
  PikeMutexLock(mutex);
  // Read under the lock: the waiter re-arms the counter concurrently.
  const int32_t value = --*counter;
  PikeMutexUnlock(mutex);
  // From 1, the first signal gives 0 and wakes the waiter; from 2 it would give 1 and wake nobody.
  if (value <= 0) return pthread_cond_signal(condition);
  return 0;
}

int32_t PikeEventWait(PikeCondition* condition, PikeMutex* mutex, int32_t* counter) {
  int32_t result = 0;
  // The wait releases this mutex while blocked, letting a signaller in, and the loop retests the
  // counter because a condition wait may return spuriously.
  PikeMutexLock(mutex);
  while (*counter > 0) result = pthread_cond_wait(condition, mutex);
  PikeMutexUnlock(mutex);
  return result;
}

int32_t PikeCreateThread(PikeThreadHandle* handle, PikeThreadEntry entry, void* argument,
                         void* /*attributes*/) {
  pthread_attr_t attr;
  int32_t result = pthread_attr_init(&attr);
  if (result != 0) return result;
  result = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  if (result == 0) result = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  if (result == 0) result = pthread_create(handle, &attr, entry, argument);
  pthread_attr_destroy(&attr);
  return result;
}

int32_t PikeSetThreadName(const char* name) {
  // Linux accepts at most 15 characters; a longer name is refused and the old one stays.
  pthread_setname_np(pthread_self(), name);
  return 0;
}

int32_t PikeThreadJoin(PikeThreadHandle handle) { return pthread_join(handle, nullptr); }

// The product is 32-bit microseconds, so it wraps above 4294967 ms.
void PikeSleepMs(uint32_t milliseconds) { usleep(milliseconds * 1000); }

int32_t PikeQueryLogicalProcessInfo(int32_t* count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first: a process confined to 2 of 8 processors gets 2, where the
  // online count would give 8.
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    *count = CPU_COUNT(&set);
    return 0;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  *count = online > 0 ? static_cast<int32_t>(online) : 1;
  return 0;
}

}  // namespace PikeCommon
