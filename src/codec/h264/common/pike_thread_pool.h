// The pool of task threads that every software encoder of the process shares. Callers fix the
// thread count (SetThreadNum) before the first AddReference, queue tasks, and drop their
// reference with RemoveInstance; the last reference drops the tasks still waiting (telling
// their sinks), waits until every worker is idle, stops the workers and deletes the pool.
//
// A queued task goes straight to an idle worker when nothing waits; otherwise it joins a
// first-in-first-out waiting list that the pool's own thread drains as workers become idle.
// The pool never owns tasks. Sinks' OnTaskDone and OnTaskDropped must not call into the pool.
// Lock order: class-wide lock, pool lock, then one list lock at a time.
#ifndef CODEC_H264_COMMON_PIKE_THREAD_POOL_H_
#define CODEC_H264_COMMON_PIKE_THREAD_POOL_H_

#include <cstdint>

#include "codec/h264/common/pike_lock.h"
#include "codec/h264/common/pike_non_duplicated_list.h"
#include "codec/h264/common/pike_task.h"
#include "codec/h264/common/pike_thread.h"

namespace PikeCommon {

class CPikeTaskThread;

class CPikeThreadPool : public CPikeThread, public IPikeTaskThreadSink {
 public:
  static constexpr int32_t kDefaultThreadNum = 4;

  // 0 and the count (at least 1) applies to the next pool; -1 while a reference is held.
  static int32_t SetThreadNum(int32_t thread_num);
  static int32_t GetThreadNum();
  // The shared pool, started on the first reference; null when it cannot be started.
  static CPikeThreadPool* AddReference();

  // Drops one reference; the last one tears the pool down and deletes it.
  void RemoveInstance();
  // 0 when the task was handed to a worker or appended to the waiting list; -1 when it was
  // already waiting, was null with no idle worker, or memory ran out (it will not run).
  int32_t QueueTask(IPikeTask* task);

  int32_t OnTaskBegin(CPikeTaskThread* thread, IPikeTask* task) override;
  int32_t OnTaskEnd(CPikeTaskThread* thread, IPikeTask* task) override;

 protected:
  void HandleWakeUp() override;

 private:
  friend class CPikeThreadPoolTestPeer;
  using TaskList = CPikeNonDuplicatedList<IPikeTask>;
  using ThreadList = CPikeNonDuplicatedList<CPikeTaskThread>;

  CPikeThreadPool() = default;
  ~CPikeThreadPool() override;

  int32_t StartPool();
  int32_t StopPool();
  int32_t AddIdleThread();
  void DropWaitingTasks();
  // Returns a worker to the idle list (nothing for null or one already listed).
  void AddIdle(CPikeTaskThread* thread);
  CPikeTaskThread* TakeIdle();
  int32_t IdleCount();
  int32_t BusyCount();

  static CPikeLock class_lock_;
  static CPikeThreadPool* instance_;  // guarded by class_lock_
  static int32_t ref_count_;          // guarded by class_lock_
  static int32_t thread_num_;         // guarded by class_lock_

  // Null before StartPool and after StopPool; the pool owns the lists and the workers.
  TaskList* waiting_tasks_ = nullptr;   // guarded by waiting_lock_
  ThreadList* idle_threads_ = nullptr;  // guarded by idle_lock_
  ThreadList* busy_threads_ = nullptr;  // guarded by busy_lock_
  int32_t workers_ = 0;  // workers made and not yet deleted; changed under pool_lock_
  CPikeLock pool_lock_;
  CPikeLock waiting_lock_;
  CPikeLock idle_lock_;
  CPikeLock busy_lock_;
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_PIKE_THREAD_POOL_H_
