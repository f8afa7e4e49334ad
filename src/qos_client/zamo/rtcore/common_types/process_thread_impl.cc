/*
 * Runs registered modules and posted tasks on one worker thread. Each round calls the modules that
 * are due, then empties the task queue, then sleeps on the event until the earliest next callback
 * or the maximum wait. Other threads change the module list, the queue or the stop flag under the
 * lock and, except when removing a module, set the event so that the sleep ends early.
 */
#include "qos_client/zamo/rtcore/common_types/process_thread_impl.h"

#include <algorithm>

#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/trace_event.h"

namespace rtcore_qos {
namespace {

int64_t NextCallbackTime(Module* module, int64_t now) {
  // A negative answer counts as 0, so an overdue module is due now and not at a time in the past.
  return now + std::max<int64_t>(0, module->TimeUntilNextProcess());
}

}  // namespace

std::unique_ptr<ProcessThread> ProcessThread::Create(const char* thread_name) {
  return std::make_unique<ProcessThreadImpl>(thread_name);
}

ProcessThreadImpl::ProcessThreadImpl(const char* thread_name) : thread_name_(thread_name) {}

ProcessThreadImpl::~ProcessThreadImpl() {
  // Join before the members go: the loop reads them.
  Stop();
}

void ProcessThreadImpl::Start() {
  if (thread_) return;
  // Modules learn their thread before it starts, so before it can call their Process.
  for (ModuleCallback& m : modules_) m.module->ProcessThreadAttached(this);
  thread_ = std::make_unique<rtc::PlatformThread>(&ProcessThreadImpl::Run, this, thread_name_);
  thread_->Start();
}

void ProcessThreadImpl::Stop() {
  if (!thread_) return;
  {
    rtc::ScopedCriticalSection lock(&lock_);
    stop_ = true;
  }
  wake_up_.Set();
  thread_->Stop();
  // The thread is joined by now, so no lock is needed; left true, the flag would end the next
  // Start's loop in its first round.
  stop_ = false;
  thread_.reset();
  for (ModuleCallback& m : modules_) m.module->ProcessThreadAttached(nullptr);
}

void ProcessThreadImpl::WakeUp(Module* module) {
  {
    rtc::ScopedCriticalSection lock(&lock_);
    for (ModuleCallback& m : modules_) {
      // -1 marks the module as due whatever the time.
      if (m.module == module) m.next_callback = -1;
    }
  }
  wake_up_.Set();
}

void ProcessThreadImpl::PostTask(std::unique_ptr<rtc::QueuedTask> task) {
  {
    rtc::ScopedCriticalSection lock(&lock_);
    queue_.push_back(std::move(task));
  }
  wake_up_.Set();
}

void ProcessThreadImpl::RegisterModule(Module* module, const rtc::Location& from) {
  if (thread_) module->ProcessThreadAttached(this);
  {
    rtc::ScopedCriticalSection lock(&lock_);
    // 0 means not yet scheduled: the first round asks the module for its delay instead of running
    // it outright.
    modules_.push_back({module, 0, from});
  }
  wake_up_.Set();
}

void ProcessThreadImpl::DeRegisterModule(Module* module) {
  {
    rtc::ScopedCriticalSection lock(&lock_);
    // Process runs under this lock, so a call in progress on the worker finishes before the entry
    // goes.
    modules_.remove_if([module](const ModuleCallback& m) { return m.module == module; });
  }
  module->ProcessThreadAttached(nullptr);
}

bool ProcessThreadImpl::Run(void* obj) { return static_cast<ProcessThreadImpl*>(obj)->Process(); }

bool ProcessThreadImpl::Process() {
  RTC_TRACE_EVENT1("rtcore", "ProcessThreadImpl", "name", thread_name_);
  const int64_t now = rtc::MonotonicMillis();
  int64_t next_checkpoint = now + kMaxWaitMs;
  {
    rtc::ScopedCriticalSection lock(&lock_);
    if (stop_) return false;
    for (ModuleCallback& m : modules_) {
      if (m.next_callback == 0) m.next_callback = NextCallbackTime(m.module, now);
      if (m.next_callback <= now || m.next_callback == -1) {
        {
          RTC_TRACE_EVENT2("rtcore", "ModuleProcess", "function", m.location.function_name(),
                           "file", m.location.file_and_line());
          m.module->Process();
        }
        // The clock is read again, so the delay counts from the end of Process: begun at 1000 and
        // taking 30 ms, a module asking for 10 is next due at 1040.
        m.next_callback = NextCallbackTime(m.module, rtc::MonotonicMillis());
      }
      next_checkpoint = std::min(next_checkpoint, m.next_callback);
    }
    while (!queue_.empty()) {
      std::unique_ptr<rtc::QueuedTask> task = std::move(queue_.front());
      queue_.pop_front();
      lock_.Leave();
      // A task returning false keeps ownership of itself, so it is released and not deleted.
      // Others are destroyed before the lock is taken again, so their destructors run without it
      // too.
      if (!task->Run()) task.release();
      task.reset();
      lock_.Enter();
    }
  }
  const int64_t wait = next_checkpoint - rtc::MonotonicMillis();
  if (wait > 0) wake_up_.Wait(static_cast<int32_t>(wait));
  return true;
}

}  // namespace rtcore_qos
