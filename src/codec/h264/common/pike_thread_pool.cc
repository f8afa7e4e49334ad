#include "codec/h264/common/pike_thread_pool.h"

#include <new>

#include "codec/h264/common/pike_task_thread.h"

namespace PikeCommon {

CPikeLock CPikeThreadPool::class_lock_;
CPikeThreadPool* CPikeThreadPool::instance_ = nullptr;
int32_t CPikeThreadPool::ref_count_ = 0;
int32_t CPikeThreadPool::thread_num_ = CPikeThreadPool::kDefaultThreadNum;

int32_t CPikeThreadPool::SetThreadNum(int32_t thread_num) {
  CPikeAutoLock lock(&class_lock_);
  if (ref_count_ != 0) return -1;
  thread_num_ = thread_num > 0 ? thread_num : 1;
  return 0;
}

int32_t CPikeThreadPool::GetThreadNum() {
  CPikeAutoLock lock(&class_lock_);
  return thread_num_;
}

CPikeThreadPool* CPikeThreadPool::AddReference() {
  CPikeAutoLock lock(&class_lock_);
  if (instance_ == nullptr) {
    instance_ = new (std::nothrow) CPikeThreadPool();
    if (instance_ == nullptr) return nullptr;
  }
  if (ref_count_ == 0 && instance_->StartPool() != 0) {
    // Nothing was queued yet, so every worker that started is idle and StopPool succeeds.
    instance_->StopPool();
    delete instance_;
    instance_ = nullptr;
    return nullptr;
  }
  ++ref_count_;
  return instance_;
}

void CPikeThreadPool::RemoveInstance() {
  CPikeAutoLock lock(&class_lock_);
  if (--ref_count_ != 0) return;
  DropWaitingTasks();
  // A worker is neither busy nor idle between being taken from the idle list and its
  // OnTaskBegin; StopPool refuses then, and deleting the pool would leave that worker running
  // on freed memory. So wait until every worker is back in the idle list.
  while (BusyCount() > 0 || IdleCount() != workers_) PikeSleepMs(10);
  while (StopPool() != 0) PikeSleepMs(10);
  delete this;
  instance_ = nullptr;
}

CPikeThreadPool::~CPikeThreadPool() {
  if (ref_count_ != 0) {
    ref_count_ = 0;
    StopPool();
  }
  Stop();  // HandleWakeUp uses this object's lists and locks
}

int32_t CPikeThreadPool::StartPool() {
  CPikeAutoLock lock(&pool_lock_);
  waiting_tasks_ = new (std::nothrow) TaskList();
  idle_threads_ = new (std::nothrow) ThreadList();
  busy_threads_ = new (std::nothrow) ThreadList();
  if (waiting_tasks_ == nullptr || idle_threads_ == nullptr || busy_threads_ == nullptr) {
    return -1;
  }
  for (int32_t i = 0; i < thread_num_; ++i) {
    if (AddIdleThread() != 0) return -1;
  }
  return Start() == 0 ? 0 : -1;
}

int32_t CPikeThreadPool::AddIdleThread() {
  CPikeTaskThread* thread = new (std::nothrow) CPikeTaskThread(this);
  if (thread == nullptr) return -1;
  if (thread->Start() != 0) {
    delete thread;
    return -1;
  }
  CPikeAutoLock lock(&idle_lock_);
  if (!idle_threads_->AddUnlessPresent(thread)) {
    delete thread;
    return -1;
  }
  ++workers_;
  return 0;
}

int32_t CPikeThreadPool::StopPool() {
  CPikeAutoLock lock(&pool_lock_);
  DropWaitingTasks();
  while (BusyCount() > 0) PikeSleepMs(10);
  // Counted against the workers actually made, so a StartPool that failed part-way still
  // stops the ones it started.
  if (IdleCount() != workers_) return -1;
  {
    CPikeAutoLock idle_lock(&idle_lock_);
    while (idle_threads_ != nullptr && !idle_threads_->empty()) {
      CPikeTaskThread* thread = idle_threads_->pop_front();
      thread->Stop();
      delete thread;
      --workers_;
    }
  }
  Stop();
  {
    CPikeAutoLock waiting_lock(&waiting_lock_);
    delete waiting_tasks_;
    waiting_tasks_ = nullptr;
  }
  {
    CPikeAutoLock idle_lock(&idle_lock_);
    delete idle_threads_;
    idle_threads_ = nullptr;
  }
  CPikeAutoLock busy_lock(&busy_lock_);
  delete busy_threads_;
  busy_threads_ = nullptr;
  return 0;
}

int32_t CPikeThreadPool::QueueTask(IPikeTask* task) {
  CPikeAutoLock lock(&pool_lock_);
  bool nothing_waiting;
  {
    CPikeAutoLock waiting_lock(&waiting_lock_);
    if (waiting_tasks_ == nullptr) return -1;
    nothing_waiting = waiting_tasks_->empty();
  }
  if (nothing_waiting) {
    CPikeTaskThread* thread = TakeIdle();
    if (thread != nullptr) {
      if (thread->AssignTask(task) == 0) return 0;
      // A worker that is not running: keep it listed (StopPool accounts for it) and let the
      // task wait, so that it runs on another worker or is dropped with OnTaskDropped.
      AddIdle(thread);
    }
  }
  bool appended;
  {
    CPikeAutoLock waiting_lock(&waiting_lock_);
    appended = waiting_tasks_->AddUnlessPresent(task);
  }
  if (!appended) return -1;
  SignalEvent();
  return 0;
}

void CPikeThreadPool::HandleWakeUp() {
  for (;;) {
    {
      CPikeAutoLock waiting_lock(&waiting_lock_);
      if (waiting_tasks_ == nullptr || waiting_tasks_->empty()) return;
    }
    CPikeTaskThread* thread = TakeIdle();
    if (thread == nullptr) return;  // the tasks wait for the next worker to finish
    IPikeTask* task;
    {
      CPikeAutoLock waiting_lock(&waiting_lock_);
      task = waiting_tasks_->pop_front();
    }
    if (task == nullptr) {
      AddIdle(thread);
      continue;
    }
    if (thread->AssignTask(task) == 0) continue;
    // The worker cannot take it: the task must not be lost silently.
    AddIdle(thread);
    if (task->sink != nullptr) task->sink->OnTaskDropped();
  }
}

int32_t CPikeThreadPool::OnTaskBegin(CPikeTaskThread* thread, IPikeTask* /*task*/) {
  CPikeAutoLock lock(&busy_lock_);
  if (busy_threads_ != nullptr) busy_threads_->push_back(thread);
  return 0;
}

int32_t CPikeThreadPool::OnTaskEnd(CPikeTaskThread* thread, IPikeTask* task) {
  {
    CPikeAutoLock lock(&busy_lock_);
    if (busy_threads_ != nullptr) busy_threads_->remove(thread);
  }
  AddIdle(thread);
  if (task != nullptr && task->sink != nullptr) task->sink->OnTaskDone();
  SignalEvent();
  return 0;
}

void CPikeThreadPool::DropWaitingTasks() {
  CPikeAutoLock lock(&waiting_lock_);
  while (waiting_tasks_ != nullptr && !waiting_tasks_->empty()) {
    IPikeTask* task = waiting_tasks_->front();
    if (task->sink != nullptr) task->sink->OnTaskDropped();
    waiting_tasks_->pop_front();
  }
}

void CPikeThreadPool::AddIdle(CPikeTaskThread* thread) {
  CPikeAutoLock lock(&idle_lock_);
  if (idle_threads_ != nullptr) idle_threads_->AddUnlessPresent(thread);
}

CPikeTaskThread* CPikeThreadPool::TakeIdle() {
  CPikeAutoLock lock(&idle_lock_);
  return idle_threads_ != nullptr ? idle_threads_->pop_front() : nullptr;
}

int32_t CPikeThreadPool::IdleCount() {
  CPikeAutoLock lock(&idle_lock_);
  return idle_threads_ != nullptr ? idle_threads_->size() : 0;
}

int32_t CPikeThreadPool::BusyCount() {
  CPikeAutoLock lock(&busy_lock_);
  return busy_threads_ != nullptr ? busy_threads_->size() : 0;
}

}  // namespace PikeCommon
