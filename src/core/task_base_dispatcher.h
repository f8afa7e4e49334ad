// The process-wide dispatcher of periodic work. It keeps every registered looper of every
// serial task queue and, when one is due, posts its task to the owning queue's command lane;
// a period is skipped while the previous run of the same looper is still queued or running.
// One thread, "task_base_dispatcher", runs from the first Start to the matching last Stop.
#ifndef CORE_TASK_BASE_DISPATCHER_H_
#define CORE_TASK_BASE_DISPATCHER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/core_task.h"

namespace rtcore {
class Clock;
}  // namespace rtcore

namespace avcore {

class SerialTaskQueue;

// The task of one looper; the same object is posted for every run.
class LooperCoreTaskImpl : public CoreTask {
 public:
  LooperCoreTaskImpl(const rtc::Location& location, std::function<void()> body);
  bool Run() override;

  std::atomic<int32_t>& in_flight() { return in_flight_; }
  void Cancel() { cancelled_.store(true); }

 private:
  std::atomic<int32_t> in_flight_{0};
  std::function<void()> body_;
  std::atomic<bool> cancelled_{false};
};

// How the dispatcher's thread is woken before its sleep ends; shared with the loopers' handles,
// which may outlive the dispatcher.
struct DispatcherWakeSignal {
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex);
    wake.store(true);
    cv.notify_one();
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> wake{false};
};

// A looper's hold flag and the signal that wakes its dispatcher when it is released.
struct LooperHold {
  std::atomic<bool> held{false};
  std::shared_ptr<DispatcherWakeSignal> signal;
};

struct LooperInfo {
  std::shared_ptr<SerialTaskQueue> queue;
  std::shared_ptr<LooperCoreTaskImpl> task;
  int32_t period = 0;
  uint64_t id = 0;
  int64_t next = 0;  // changed by the dispatching thread only
  bool catch_up = false;
  bool seen_held = false;  // by the dispatching thread, at its last pass
  // Shared with the owner's handle (DispatcherLooperId::Hold).
  std::shared_ptr<LooperHold> hold = std::make_shared<LooperHold>();
};

struct DispatcherLooperId {
  explicit DispatcherLooperId(uint64_t looper_id, std::shared_ptr<LooperHold> looper_hold = nullptr)
      : id(looper_id), hold(std::move(looper_hold)) {}
  // While held, the looper's periods pass without a run (nothing is posted, its thread is not
  // woken, and the dispatcher sleeps past them); released, it runs again on its old beat. For
  // owners whose run would find nothing to do. Any thread; a release wakes the dispatcher.
  void Hold(bool held) {
    if (!hold) return;
    if (held) {
      hold->held.store(true, std::memory_order_relaxed);
    } else if (hold->held.exchange(false, std::memory_order_relaxed) && hold->signal) {
      hold->signal->Wake();
    }
  }
  bool IsHeld() const { return hold && hold->held.load(std::memory_order_relaxed); }

  uint64_t id;
  std::shared_ptr<LooperHold> hold;
};

class TaskBaseDispatcher {
 public:
  // The longest sleep of the thread, with no looper due sooner (or none at all).
  static constexpr int32_t kLongestSleepMs = 1000;
  // With catch-up, missed periods are made up until this much backlog (in ms) is in flight.
  static constexpr int64_t kCatchUpBacklogMs = 3001;

  static TaskBaseDispatcher* Instance();

  // The process-wide instance uses the process clock (a null `clock`) and a thread of its own.
  // Tests build their own with a stepped clock and no thread, and drive it with DispatchDue.
  explicit TaskBaseDispatcher(const rtcore::Clock* clock = nullptr, bool with_thread = true);
  virtual ~TaskBaseDispatcher();

  void Start();
  void Stop();
  std::shared_ptr<DispatcherLooperId> RegisterLooper(const std::shared_ptr<SerialTaskQueue>& queue,
                                                     int32_t period_ms, std::function<void()> body,
                                                     const rtc::Location& location, bool catch_up);
  int32_t UnregisterLooper(const SerialTaskQueue* queue,
                           const std::shared_ptr<DispatcherLooperId>& looper_id);
  int32_t UnregisterQueue(const SerialTaskQueue* queue);
  void Wakeup();

  // One pass of the thread: posts every looper that is due at the clock's current time.
  void DispatchDue();
  // How long the thread sleeps after a pass: until the next looper that is not held is due.
  int32_t SleepLengthMs();
  bool IsRunning() const { return running_.load(); }
  size_t LooperCount();

 private:
  void ThreadMain(const std::shared_ptr<std::atomic<bool>>& alive);
  int64_t Now() const;

  const rtcore::Clock* const clock_;
  const bool with_thread_;
  int32_t users_ = 0;
  std::atomic<bool> running_{false};
  // A standard thread rather than the runtime's joinable-only platform thread: the last core
  // can go inside a looper run on this very thread, which must then be let go (detached).
  std::thread thread_;
  // Cleared when the thread in `thread_` is to end. One per thread: a Start right after a
  // Stop sets `running_` again before the ended thread has seen it clear, which would keep
  // that thread going and the Stop waiting for it forever.
  std::shared_ptr<std::atomic<bool>> thread_alive_;
  // One pass at a time: an ended thread may still be in its last pass when the new one begins.
  std::mutex dispatch_lock_;
  std::mutex lock_;
  std::list<std::shared_ptr<LooperInfo>> loopers_;
  const std::shared_ptr<DispatcherWakeSignal> signal_ = std::make_shared<DispatcherWakeSignal>();
};

}  // namespace avcore

#endif  // CORE_TASK_BASE_DISPATCHER_H_
