// A thread that performs one assigned task per wake-up and tells its sink (the pool) before
// and after. The task lock serialises AssignTask against the work: a task assigned while the
// previous one is being reported waits until the thread has cleared it. The task lock is held
// across the sink calls and Perform, so sinks must not call AssignTask of the same thread.
#ifndef CODEC_H264_COMMON_PIKE_TASK_THREAD_H_
#define CODEC_H264_COMMON_PIKE_TASK_THREAD_H_

#include <cstdint>

#include "codec/h264/common/pike_lock.h"
#include "codec/h264/common/pike_task.h"
#include "codec/h264/common/pike_thread.h"

namespace PikeCommon {

class CPikeTaskThread : public CPikeThread {
 public:
  static constexpr int32_t kErrNotRunning = -1;

  explicit CPikeTaskThread(IPikeTaskThreadSink* sink);
  ~CPikeTaskThread() override;

  // Hands `task` (may be null) to the running thread and wakes it: 0, or kErrNotRunning when
  // the thread has not been started (the task is then neither stored nor performed).
  int32_t AssignTask(IPikeTask* task);

 protected:
  void Run() override;
  void HandleWakeUp() override;

 private:
  CPikeLock task_lock_;
  IPikeTaskThreadSink* const sink_;
  IPikeTask* task_ = nullptr;  // guarded by task_lock_; stored under the event mutex
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_PIKE_TASK_THREAD_H_
