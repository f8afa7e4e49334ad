/*
 * Runs a worker that sleeps on a counter and condition variable until signalled. Start creates it
 * and polls until ThreadEntry has set the running flag; SignalEvent, which Stop also uses, lowers
 * the counter that Run waits on. The state lock and the event mutex are never held together here.
 */
#include "codec/h264/common/pike_thread.h"

namespace PikeCommon {

CPikeThread::CPikeThread() {
  PikeEventOpen(&event_);
  PikeMutexInit(&event_mutex_);
}

CPikeThread::~CPikeThread() {
  Stop();
  PikeEventClose(&event_);
  PikeMutexDestroy(&event_mutex_);
}

int32_t CPikeThread::Start() {
  if (IsRunning()) return 0;
  {
    CPikeAutoLock lock(&state_lock_);
    stop_ = false;
  }
  // A restart after Stop would otherwise find Stop's signal pending and run a spurious
  // HandleWakeUp.
  PikeMutexLock(&event_mutex_);
  event_count_ = 1;
  PikeMutexUnlock(&event_mutex_);
  const int32_t result = PikeCreateThread(&handle_, &CPikeThread::ThreadEntry, this, nullptr);
  // The running flag is still false here, so a later Stop returns without joining a thread that
  // was never created.
  if (result != 0) return result;
  while (!IsRunning()) PikeSleepMs(1);
  return 0;
}

void CPikeThread::Stop() {
  if (!IsRunning()) return;
  {
    CPikeAutoLock lock(&state_lock_);
    // Set before the signal: a thread woken first could miss the flag and sleep again, leaving the
    // join blocked.
    stop_ = true;
  }
  SignalEvent();
  PikeThreadJoin(handle_);
  handle_ = PikeThreadHandle{};
}

bool CPikeThread::IsRunning() {
  CPikeAutoLock lock(&state_lock_);
  return running_;
}

void CPikeThread::Run() {
  for (;;) {
    PikeEventWait(&event_, &event_mutex_, &event_count_);
    if (StopRequested()) break;
    // Re-armed under the event mutex: a signaller lowers the same counter.
    PikeMutexLock(&event_mutex_);
    event_count_ = 1;
    PikeMutexUnlock(&event_mutex_);
    // With the counter already re-armed, a signal during the work takes it from 1 to 0 and the
    // next wait returns at once.
    HandleWakeUp();
  }
}

int32_t CPikeThread::SignalEvent() {
  return PikeEventSignal(&event_, &event_mutex_, &event_count_);
}

void* CPikeThread::ThreadEntry(void* argument) {
  CPikeThread* thread = static_cast<CPikeThread*>(argument);
  thread->SetRunning(true);
  thread->Run();
  thread->SetRunning(false);
  return nullptr;
}

void CPikeThread::SetRunning(bool running) {
  CPikeAutoLock lock(&state_lock_);
  running_ = running;
}

bool CPikeThread::StopRequested() {
  CPikeAutoLock lock(&state_lock_);
  return stop_;
}

}  // namespace PikeCommon
