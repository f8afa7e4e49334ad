// A serial task queue: runs its tasks one at a time, in order, on the thread that serves it.
// Two lanes: commands (synchronous calls, messages, link changes, periodic work; cap 100000)
// always run before data (media frames and packets; cap 256, the newest item is dropped when
// full). Any thread may post, invoke, flush or stop. No lock is held while a task runs.
// Always owned by a shared pointer: runs and periodic tasks take the shared self.
#ifndef CORE_SERIAL_TASK_QUEUE_H_
#define CORE_SERIAL_TASK_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"
#include "core/task_base_thread.h"

namespace avcore {

class CoreTask;
class TaskQueueMonitor;
struct DispatcherLooperId;

class SerialTaskQueue : public avbase::ThreadTaskInterface,
                        public std::enable_shared_from_this<SerialTaskQueue> {
 public:
  // Thread modes: a worker of its own, or none (tasks run on the posting thread). Any other
  // mode uses the shared thread handed to the constructor.
  static constexpr int32_t kThreadModeFixed = 1;
  static constexpr int32_t kThreadModeNoThread = 2;
  static constexpr int32_t kDataCap = 256;
  static constexpr int32_t kCommandCap = 100000;

  SerialTaskQueue(int32_t thread_mode, const std::string& name,
                  std::shared_ptr<avbase::TaskBaseThreadInterface> shared_thread,
                  std::shared_ptr<TaskQueueMonitor> monitor);
  ~SerialTaskQueue() override;

  SerialTaskQueue(const SerialTaskQueue&) = delete;
  SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

  // 0, -1 (dropped at a cap or refused by the thread), 0x800003e9 (stopped).
  int32_t PostTask(std::shared_ptr<CoreTask> task);
  // Runs `callable` on the queue and returns after it ran, or at once when it cannot run.
  // From the queue's own thread it runs inline.
  void InvokeInternal(const rtc::Location& location, const std::function<void()>& callable);
  // Waits until the work queued before the call in the selected lanes has run.
  void Flush(bool commands, bool data);
  void Stop();
  void WaitCurrentTaskExit();
  void ClearDataTasks();
  int32_t GetCommandTaskSize();
  int32_t GetDataTaskSize();
  std::string GetThreadName() const { return std::string(); }

  // Periodic work run on this queue by the process-wide dispatcher. The dispatcher's thread
  // runs only while a micro core (MicroCoreHandler) is alive: without one, a looper is
  // registered but never runs.
  std::shared_ptr<DispatcherLooperId> StartLooperTask(int32_t period_ms,
                                                      std::function<void()> body);
  int32_t StopLooperTask(const std::shared_ptr<DispatcherLooperId>& looper_id);

  void Execute() override;

  // True on the thread currently running this queue.
  bool IsCurrent() const;
  const std::string& name() const { return name_; }
  int32_t thread_mode() const { return thread_mode_; }
  const std::shared_ptr<TaskQueueMonitor>& monitor() const { return monitor_; }
  bool IsStopped() const { return !is_valid_.load(); }
  int32_t GetDataDropCount();
  int32_t GetCommandDropCount();

 private:
  using Lane = std::deque<std::shared_ptr<CoreTask>>;

  // Runs tasks until both lanes are empty or the queue stops; the clearing form also marks the
  // queue idle when it finds nothing left.
  void RunLoop(bool clearing);
  int32_t HandToThread();
  void RestoreAfterFlush();
  void RemoveTask(const std::shared_ptr<CoreTask>& task);

  std::atomic<bool> is_valid_{true};
  bool is_stopped_ = false;
  bool scheduled_ = false;
  std::shared_ptr<avbase::TaskBaseThreadInterface> thread_;
  const int32_t thread_mode_;
  const std::string name_;
  std::mutex lock_;
  // Held by the serving thread for a whole run. Recursive because, without a thread, a task
  // that posts to its own queue runs the queue again on the same thread.
  std::recursive_mutex run_lock_;
  // The thread inside Execute, or kNoThread.
  static constexpr rtc::PlatformThreadRef kNoThread = 0;
  std::atomic<rtc::PlatformThreadRef> running_thread_{kNoThread};
  Lane data_lane_;
  Lane command_lane_;
  bool flushing_data_ = false;
  bool flushing_commands_ = false;
  std::mutex flush_lock_;
  Lane command_holding_lane_;
  Lane data_holding_lane_;
  std::shared_ptr<TaskQueueMonitor> monitor_;
  int64_t last_data_drop_warning_ = 0;
  int32_t data_drop_count_ = 0;
  int64_t last_command_drop_warning_ = 0;
  int32_t command_drop_count_ = 0;
};

}  // namespace avcore

#endif  // CORE_SERIAL_TASK_QUEUE_H_
