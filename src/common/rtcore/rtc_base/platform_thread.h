// A named, joinable worker thread with a 1 MiB stack that runs one function: either once, or
// in a loop until the function returns false or Stop is called (the function runs at least
// once after Start). Start, Stop and SetPriority belong to the owning thread.
//
// Real-time priorities stay off while the environment sets MORVO_RT_PRIORITY=0 (as the test
// scripts do): a spinning real-time thread could otherwise hold a core.
#ifndef COMMON_RTCORE_RTC_BASE_PLATFORM_THREAD_H_
#define COMMON_RTCORE_RTC_BASE_PLATFORM_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace rtc {

enum ThreadPriority : int32_t {
  kLowPriority = 1,
  kNormalPriority = 2,
  kHighPriority = 3,
  kHighestPriority = 4,
  kRealtimePriority = 5,
};

// Called again and again while it returns true.
using ThreadRunFunction = bool (*)(void*);
// Called once.
using ThreadRunOnceFunction = void (*)(void*);

class PlatformThread {
 public:
  // Looping thread at normal priority; a null name becomes "rtcore".
  PlatformThread(ThreadRunFunction func, void* obj, const char* thread_name);
  // Single-call thread that applies `priority` to itself when it starts.
  PlatformThread(ThreadRunOnceFunction func, void* obj, const char* thread_name,
                 ThreadPriority priority);
  // The thread must have been stopped.
  virtual ~PlatformThread();

  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  void Start();
  bool IsRunning() const;
  // Asks a looping thread to end after its current call, then joins; may Start again after.
  void Stop();
  // Applies a FIFO scheduling priority to the worker; false when the range is unavailable,
  // the system refused, or real-time priorities are switched off.
  bool SetPriority(ThreadPriority priority);

  const std::string& name() const { return name_; }

  // Scheduling priority of `level` within the FIFO range [min, max]; false when the range is
  // unusable or the level unknown.
  static bool SchedulingPriorityFor(int32_t level, int min, int max, int* priority);
  // False when MORVO_RT_PRIORITY is "0".
  static bool RealtimePriorityAllowed();

 private:
  static void* StartThread(void* param);
  void Run();
  static bool ApplyPriority(pthread_t thread, ThreadPriority priority);

  ThreadRunFunction const run_function_ = nullptr;
  ThreadRunOnceFunction const run_once_function_ = nullptr;
  const ThreadPriority priority_ = kNormalPriority;
  void* const obj_;
  const std::string name_;
  std::atomic<int32_t> stop_flag_{0};
  pthread_t thread_ = 0;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_PLATFORM_THREAD_H_
