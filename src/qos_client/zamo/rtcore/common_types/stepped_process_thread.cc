/*
 * Keeps modules and tasks until RunPending is called, which runs the due modules first and then
 * empties the task queue. The next_callback field carries the state between calls: registering
 * sets 0, WakeUp sets -1, and RunPending turns both into a due time. One mutex covers all of it,
 * held while modules run and released around each task.
 */
#include "qos_client/zamo/rtcore/common_types/stepped_process_thread.h"

#include <algorithm>
#include <utility>

#include "common/rtcore/rtc_base/clock.h"

namespace rtcore_qos {

SteppedProcessThread::SteppedProcessThread(rtcore::Clock* clock) : clock_(clock) {}

SteppedProcessThread::~SteppedProcessThread() = default;

void SteppedProcessThread::Start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (started_) return;
  started_ = true;
  for (ModuleCallback& m : modules_) m.module->ProcessThreadAttached(this);
}

void SteppedProcessThread::Stop() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!started_) return;
  started_ = false;
  for (ModuleCallback& m : modules_) m.module->ProcessThreadAttached(nullptr);
}

void SteppedProcessThread::WakeUp(Module* module) {
  std::lock_guard<std::mutex> lock(lock_);
  for (ModuleCallback& m : modules_) {
    if (m.module == module) m.next_callback = -1;
  }
}

void SteppedProcessThread::PostTask(std::unique_ptr<rtc::QueuedTask> task) {
  std::lock_guard<std::mutex> lock(lock_);
  queue_.push_back(std::move(task));
}

void SteppedProcessThread::RegisterModule(Module* module, const rtc::Location& /*from*/) {
  std::lock_guard<std::mutex> lock(lock_);
  // Attaches before the module joins the list, so it knows its thread before it can run; otherwise
  // Start attaches it.
  if (started_) module->ProcessThreadAttached(this);
  modules_.push_back({module, 0});
}

void SteppedProcessThread::DeRegisterModule(Module* module) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    modules_.remove_if([module](const ModuleCallback& m) { return m.module == module; });
  }
  // A module round holds the lock throughout, so by now Process has ended and the removed entry
  // cannot run again.
  module->ProcessThreadAttached(nullptr);
}

size_t SteppedProcessThread::RunPending() {
  size_t ran = 0;
  std::unique_lock<std::mutex> lock(lock_);
  if (!started_) return 0;
  const int64_t now = clock_->NowMillis();
  for (ModuleCallback& m : modules_) {
    if (m.next_callback == 0) {
      m.next_callback = now + std::max<int64_t>(0, m.module->TimeUntilNextProcess());
    }
    if (m.next_callback <= now || m.next_callback == -1) {
      m.module->Process();
      ++ran;
      // Reads the clock again, so time spent in Process does not shorten the wait.
      m.next_callback =
          clock_->NowMillis() + std::max<int64_t>(0, m.module->TimeUntilNextProcess());
    }
  }
  while (!queue_.empty()) {
    std::unique_ptr<rtc::QueuedTask> task = std::move(queue_.front());
    queue_.pop_front();
    // PostTask inside the task needs this same lock, which is not recursive; the task has already
    // left the queue.
    lock.unlock();
    if (!task->Run()) (void)task.release();  // the task took care of its own lifetime
    task.reset();
    ++ran;
    lock.lock();
  }
  return ran;
}

}  // namespace rtcore_qos
