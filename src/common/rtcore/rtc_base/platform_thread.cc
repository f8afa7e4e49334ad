/*
 * Runs a function on its own pthread, once or in a loop. Start passes the object to StartThread,
 * which enters Run on the new thread; a looping thread looks at stop_flag_ after each call, and
 * Stop raises that flag and joins. thread_ is the owner's mark that a thread exists: it stays set
 * until Stop has joined, even if the function returned long before, so Stop must come before a
 * restart or destruction.
 */
#include "common/rtcore/rtc_base/platform_thread.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"
#include "common/rtcore/rtc_base/trace_event.h"

namespace rtc {
namespace {

constexpr size_t kStackSize = 1024 * 1024;
constexpr char kDefaultName[] = "rtcore";
constexpr char kRealtimeSetting[] = "MORVO_RT_PRIORITY";

// Keeps the fatal check's text the same as the runtime's other atomic counters.
struct AtomicOps {
  // fetch_add returns the old value, so adding 1 gives the new one: 0 becomes 1, the result Stop
  // insists on.
  static int32_t Increment(std::atomic<int32_t>* value) { return value->fetch_add(1) + 1; }
};

}  // namespace

PlatformThread::PlatformThread(ThreadRunFunction func, void* obj, const char* thread_name)
    : run_function_(func), obj_(obj), name_(thread_name ? thread_name : kDefaultName) {
  RTC_DCHECK(func);
}

PlatformThread::PlatformThread(ThreadRunOnceFunction func, void* obj, const char* thread_name,
                               ThreadPriority priority)
    : run_once_function_(func),
      priority_(priority),
      obj_(obj),
      name_(thread_name ? thread_name : kDefaultName) {
  RTC_DCHECK(func);
}

PlatformThread::~PlatformThread() { RTC_DCHECK(!thread_); }

void PlatformThread::Start() {
  RTC_DCHECK(!thread_) << "Thread already started?";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  RTC_CHECK(0 == pthread_create(&thread_, &attr, &StartThread, this));
  pthread_attr_destroy(&attr);
}

bool PlatformThread::IsRunning() const { return thread_ != 0; }

void PlatformThread::Stop() {
  if (!thread_) return;
  // Raised before joining, or a function that keeps returning true would make the join wait
  // forever. Single-call threads do not read the flag.
  if (run_function_) RTC_CHECK(1 == AtomicOps::Increment(&stop_flag_));
  RTC_CHECK(0 == pthread_join(thread_, nullptr));
  // Reset once the worker is gone; a flag left at 1 would end the next loop after its first call.
  if (run_function_) stop_flag_.store(0);
  thread_ = 0;
}

void* PlatformThread::StartThread(void* param) {
  static_cast<PlatformThread*>(param)->Run();
  return nullptr;
}

void PlatformThread::Run() {
  NameCurrentThread(name_.c_str());
  if (run_once_function_) {
    // The thread itself, not thread_: the creator may not have stored the handle yet.
    ApplyPriority(pthread_self(), priority_);
    run_once_function_(obj_);
    return;
  }
  do {
    RTC_TRACE_EVENT1("rtcore", "PlatformThread::Run", "name", name_.c_str());
    if (!run_function_(obj_)) break;
    sched_yield();
  } while (stop_flag_.load() == 0);
}

bool PlatformThread::SetPriority(ThreadPriority priority) {
  RTC_DCHECK(IsRunning());
  return ApplyPriority(thread_, priority);
}

// For the range 1 to 99 the levels give 2, 49, 96, 97 and 98. In the narrowest accepted range, 1
// to 4, they give 2, 2, 2, 2 and 3, so both ends stay unused. On false, *priority is left alone.
bool PlatformThread::SchedulingPriorityFor(int32_t level, int min, int max, int* priority) {
  // -1 is how the sched_get_priority calls report failure.
  if (min == -1 || max == -1 || max - min < 3) return false;
  switch (level) {
    case kLowPriority:
      *priority = min + 1;
      return true;
    case kNormalPriority:
      *priority = (min + max - 1) / 2;
      return true;
    case kHighPriority:
      *priority = max - 3 > min ? max - 3 : min + 1;
      return true;
    case kHighestPriority:
      *priority = max - 2 > min ? max - 2 : min + 1;
      return true;
    case kRealtimePriority:
      *priority = max - 1;
      return true;
  }
  return false;
}

bool PlatformThread::RealtimePriorityAllowed() {
  const char* setting = getenv(kRealtimeSetting);
  // Just the exact text "0" switches it off; an unset variable or "00" allows it.
  return !(setting && strcmp(setting, "0") == 0);
}

bool PlatformThread::ApplyPriority(pthread_t thread, ThreadPriority priority) {
  if (!RealtimePriorityAllowed()) return false;
  sched_param param = {};
  if (!SchedulingPriorityFor(priority, sched_get_priority_min(SCHED_FIFO),
                             sched_get_priority_max(SCHED_FIFO), &param.sched_priority)) {
    return false;
  }
  return pthread_setschedparam(thread, SCHED_FIFO, &param) == 0;
}

}  // namespace rtc
