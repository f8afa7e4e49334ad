#include "common/rtcore/rtc_base/task_queue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/clock.h"
#include "platform/system/thread_identity.h"

namespace rtc {
namespace {

thread_local TaskQueue* g_current_queue = nullptr;

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

class TaskQueue::Impl : public rtcore::ClockAdvanceListener {
 public:
  Impl(TaskQueue* owner, const char* name, rtcore::Clock* clock)
      : owner_(owner), name_(name != nullptr ? name : ""), clock_(clock) {
    if (clock_ != nullptr) clock_->AddAdvanceListener(this);
    // pthread rather than std::thread, which would throw when no thread can be made.
    const bool queue_ = pthread_create(&thread_, nullptr, &Impl::ThreadMain, this) == 0;
    RTC_CHECK(queue_);
  }

  // Runs everything posted so far, then ends the worker and destroys what is left.
  void Stop() {
    RTC_CHECK(!owner_->IsCurrent()) << "a task queue cannot destroy itself";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(nullptr);  // the stop mark: everything posted before it runs
    }
    cv_.notify_one();
    pthread_join(thread_, nullptr);
    if (clock_ != nullptr) clock_->RemoveAdvanceListener(this);
    // Left over: delayed tasks not yet due and tasks posted after the stop mark. Destroyed
    // here, outside the lock, without running.
    std::deque<std::unique_ptr<QueuedTask>> ready;
    std::vector<Delayed> delayed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready.swap(ready_);
      delayed.swap(delayed_);
    }
  }

  void Post(std::unique_ptr<QueuedTask> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  void PostDelayed(std::unique_ptr<QueuedTask> task, uint32_t milliseconds) {
    const int64_t due = NowMicros() + static_cast<int64_t>(milliseconds) * 1000;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delayed_.push_back(Delayed{due, next_order_++, std::move(task)});
      std::push_heap(delayed_.begin(), delayed_.end(), LeavesAfter);
    }
    cv_.notify_one();
  }

  const std::string& name() const { return name_; }

  // Taking the lock orders the wake after the worker's look at the clock or before it.
  void OnClockAdvanced() override {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_one();
  }

 private:
  struct Delayed {
    int64_t due;  // µs of the queue's clock
    uint64_t order;
    std::unique_ptr<QueuedTask> task;
  };

  static bool LeavesAfter(const Delayed& a, const Delayed& b) {
    if (a.due != b.due) return a.due > b.due;
    return a.order > b.order;
  }

  int64_t NowMicros() const { return clock_ != nullptr ? clock_->NowMicros() : SteadyMicros(); }

  // Moves due delayed tasks to the FIFO in time order; under the lock.
  void MoveDue(int64_t now) {
    while (!delayed_.empty() && delayed_.front().due <= now) {
      std::pop_heap(delayed_.begin(), delayed_.end(), LeavesAfter);
      ready_.push_back(std::move(delayed_.back().task));
      delayed_.pop_back();
    }
  }

  static void* ThreadMain(void* impl) {
    static_cast<Impl*>(impl)->Loop();
    return nullptr;
  }

  void Loop() {
    platform::SetCurrentThreadName(name_);
    for (;;) {
      std::unique_ptr<QueuedTask> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          const int64_t now = NowMicros();
          MoveDue(now);
          if (!ready_.empty()) break;
          if (delayed_.empty()) {
            cv_.wait(lock);
          } else {
            // On a given clock that only passes this is the time left; a test clock's advance
            // wakes the wait early.
            cv_.wait_for(lock, std::chrono::microseconds(delayed_.front().due - now));
          }
        }
        task = std::move(ready_.front());
        ready_.pop_front();
        if (!task) return;  // the stop mark
      }
      TaskQueue* const previous = g_current_queue;
      g_current_queue = owner_;
      if (!task->Run()) (void)task.release();  // the task took care of its own lifetime
      g_current_queue = previous;
      task.reset();
    }
  }

  TaskQueue* const owner_;
  const std::string name_;
  rtcore::Clock* const clock_;  // null: the steady clock
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<QueuedTask>> ready_;
  std::vector<Delayed> delayed_;  // heap, earliest on top
  uint64_t next_order_ = 0;
  pthread_t thread_{};
};

TaskQueue::TaskQueue(const char* queue_name, Priority)
    : impl_(std::make_unique<Impl>(this, queue_name, nullptr)) {}

TaskQueue::TaskQueue(const char* queue_name, rtcore::Clock* clock, Priority)
    : impl_(std::make_unique<Impl>(this, queue_name, clock)) {}

// The worker still runs tasks during Stop, and they may post to this queue: impl_ stays set
// until it has ended.
TaskQueue::~TaskQueue() { impl_->Stop(); }

TaskQueue* TaskQueue::Current() { return g_current_queue; }

void TaskQueue::PostTask(std::unique_ptr<QueuedTask> task) { impl_->Post(std::move(task)); }

void TaskQueue::PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds) {
  impl_->PostDelayed(std::move(task), milliseconds);
}

const std::string& TaskQueue::name() const { return impl_->name(); }

}  // namespace rtc
