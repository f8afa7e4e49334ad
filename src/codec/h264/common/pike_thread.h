// A thread that sleeps on its event and does one unit of work (HandleWakeUp) per wake-up.
// Start creates the system thread and returns once it runs; Stop sets the stop flag, signals
// the event and joins. Signals that arrive while the work runs leave one pending wake-up.
//
// The event mutex guards the counter; the state lock guards the running and stop flags.
// Derived classes call Stop in their own destructors, so the thread never runs HandleWakeUp on
// a half-destroyed object; the base destructor stops a thread that is still running.
#ifndef CODEC_H264_COMMON_PIKE_THREAD_H_
#define CODEC_H264_COMMON_PIKE_THREAD_H_

#include <cstdint>

#include "codec/h264/common/pike_lock.h"
#include "codec/h264/common/pike_thread_lib.h"

namespace PikeCommon {

class CPikeThread {
 public:
  CPikeThread();
  virtual ~CPikeThread();
  CPikeThread(const CPikeThread&) = delete;
  CPikeThread& operator=(const CPikeThread&) = delete;

  // 0 once the thread runs (at once when it already does), or the platform's error code.
  virtual int32_t Start();
  // Nothing when not running; otherwise asks the thread to leave and joins it. Not from the
  // thread itself.
  virtual void Stop();

  bool IsRunning();

 protected:
  // The thread body: wait, leave on the stop flag, re-arm, HandleWakeUp, again.
  virtual void Run();
  virtual void HandleWakeUp() = 0;

  // Wakes the thread (lowers the event counter).
  int32_t SignalEvent();
  PikeMutex* event_mutex() { return &event_mutex_; }

 private:
  static void* ThreadEntry(void* argument);
  void SetRunning(bool running);
  bool StopRequested();

  PikeMutex event_mutex_;
  PikeThreadHandle handle_{};
  PikeCondition event_;
  CPikeLock state_lock_;
  bool running_ = false;     // guarded by state_lock_
  bool stop_ = false;        // guarded by state_lock_
  int32_t event_count_ = 1;  // guarded by event_mutex_
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_PIKE_THREAD_H_
