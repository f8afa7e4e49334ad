#include "codec/h264/common/pike_task_thread.h"

namespace PikeCommon {
namespace {

constexpr char kTaskThreadName[] = "CPikeTaskThread";

}  // namespace

CPikeTaskThread::CPikeTaskThread(IPikeTaskThreadSink* sink) : sink_(sink) {}

CPikeTaskThread::~CPikeTaskThread() {
  // Stopped here, not in the base destructor: the thread may be inside HandleWakeUp, which
  // uses this object's task lock and task.
  Stop();
}

int32_t CPikeTaskThread::AssignTask(IPikeTask* task) {
  CPikeAutoLock lock(&task_lock_);
  if (!IsRunning()) return kErrNotRunning;
  PikeMutexLock(event_mutex());
  task_ = task;
  PikeMutexUnlock(event_mutex());
  SignalEvent();
  return 0;
}

void CPikeTaskThread::Run() {
  // The worker itself carries the name: naming the constructing thread would rename the
  // host's thread.
  PikeSetThreadName(kTaskThreadName);
  CPikeThread::Run();
}

void CPikeTaskThread::HandleWakeUp() {
  CPikeAutoLock lock(&task_lock_);
  if (sink_ != nullptr) sink_->OnTaskBegin(this, task_);
  if (task_ != nullptr) task_->Perform();
  if (sink_ != nullptr) sink_->OnTaskEnd(this, task_);
  task_ = nullptr;
}

}  // namespace PikeCommon
