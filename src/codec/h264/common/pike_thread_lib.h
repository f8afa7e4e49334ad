// Thin wrappers over the platform's threads for the encoder library: mutexes, condition
// variables, the counting event, thread creation, naming, joining, sleeping and the logical
// processor count. Each returns the platform call's result (0 for success) unless stated.
//
// An event is three parts its owner keeps side by side: a condition variable, the mutex that
// guards it and a signed counter armed at 1. A wait blocks while the counter is above 0; each
// signal lowers it by one, so several signals before the waiter wakes give one wake-up. The
// waiter re-arms the counter (under the mutex) before its next wait.
#ifndef CODEC_H264_COMMON_PIKE_THREAD_LIB_H_
#define CODEC_H264_COMMON_PIKE_THREAD_LIB_H_

#include <pthread.h>

#include <cstdint>

namespace PikeCommon {

typedef pthread_mutex_t PikeMutex;
typedef pthread_cond_t PikeCondition;
typedef pthread_t PikeThreadHandle;
typedef void* (*PikeThreadEntry)(void* argument);

int32_t PikeMutexInit(PikeMutex* mutex);
int32_t PikeMutexLock(PikeMutex* mutex);
int32_t PikeMutexUnlock(PikeMutex* mutex);
int32_t PikeMutexDestroy(PikeMutex* mutex);

int32_t PikeEventOpen(PikeCondition* condition);
int32_t PikeEventClose(PikeCondition* condition);
// Lowers the counter under the mutex and, when it reaches 0 or below, wakes one waiter.
int32_t PikeEventSignal(PikeCondition* condition, PikeMutex* mutex, int32_t* counter);
// Blocks while the counter is above 0; returns the last wait's result (0 without waiting).
int32_t PikeEventWait(PikeCondition* condition, PikeMutex* mutex, int32_t* counter);

// Creates a joinable thread with system contention scope and the first-in-first-out policy,
// inherited scheduling (no priority is set). `attributes` is ignored. Returns 0 or the error of
// the first step that failed.
int32_t PikeCreateThread(PikeThreadHandle* handle, PikeThreadEntry entry, void* argument,
                         void* attributes);
// Names the calling thread; always 0.
int32_t PikeSetThreadName(const char* name);
int32_t PikeThreadJoin(PikeThreadHandle handle);
void PikeSleepMs(uint32_t milliseconds);
// Logical processors this process may run on, from the OS; 1 when it cannot be read. Returns 0.
int32_t PikeQueryLogicalProcessInfo(int32_t* count);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_PIKE_THREAD_LIB_H_
