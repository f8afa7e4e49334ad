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
#include "common/rtcore/rtc_base/event.h"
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
  Impl(TaskQueue* owner, const char* name, rtcore::Clock* clock, bool stepped)
      : owner_(owner), name_(name != nullptr ? name : ""), clock_(clock), stepped_(stepped) {
    if (clock_ != nullptr) clock_->AddAdvanceListener(this);
    if (stepped_) return;
    // pthread rather than std::thread, which would throw when no thread can be made.
    const bool queue_ = pthread_create(&thread_, nullptr, &Impl::ThreadMain, this) == 0;
    RTC_CHECK(queue_);
  }

  bool stepped() const { return stepped_; }

  // Runs everything posted so far, then ends the worker and destroys what is left.
  void Stop() {
    RTC_CHECK(!owner_->IsCurrent()) << "a task queue cannot destroy itself";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(nullptr);  // the stop mark: everything posted before it runs
    }
    if (stepped_) {
      while (RunNext(false)) {
      }
    } else {
      cv_.notify_one();
      pthread_join(thread_, nullptr);
    }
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

  size_t RunPending() {
    RTC_CHECK(stepped_) << "only a stepped task queue runs its tasks on request";
    RTC_CHECK(!owner_->IsCurrent()) << "a task queue cannot run itself";
    size_t ran = 0;
    while (RunNext(false)) ++ran;
    return ran;
  }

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
    while (RunNext(true)) {
    }
  }

  // Runs the next ready or due task. The worker (`wait`) waits for one; a stepped queue
  // returns false when none is left. False at the stop mark.
  bool RunNext(bool wait) {
    std::unique_ptr<QueuedTask> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        const int64_t now = NowMicros();
        MoveDue(now);
        if (!ready_.empty()) break;
        if (!wait) return false;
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
      if (!task) return false;  // the stop mark
    }
    TaskQueue* const previous = g_current_queue;
    g_current_queue = owner_;
    if (!task->Run()) (void)task.release();  // the task took care of its own lifetime
    g_current_queue = previous;
    task.reset();
    return true;
  }

  TaskQueue* const owner_;
  const std::string name_;
  rtcore::Clock* const clock_;  // null: the steady clock
  const bool stepped_;          // no worker thread: tasks run when the owner asks
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<QueuedTask>> ready_;
  std::vector<Delayed> delayed_;  // heap, earliest on top
  uint64_t next_order_ = 0;
  pthread_t thread_{};
};

TaskQueue::TaskQueue(const char* queue_name, Priority)
    : impl_(std::make_unique<Impl>(this, queue_name, nullptr, false)) {}

TaskQueue::TaskQueue(const char* queue_name, rtcore::Clock* clock, Priority)
    : impl_(std::make_unique<Impl>(this, queue_name, clock, false)) {}

TaskQueue::TaskQueue(const char* queue_name, rtcore::Clock* clock, Stepped)
    : impl_(std::make_unique<Impl>(this, queue_name, clock, true)) {}

std::unique_ptr<TaskQueue> TaskQueue::CreateStepped(const char* queue_name, rtcore::Clock* clock) {
  return std::unique_ptr<TaskQueue>(new TaskQueue(queue_name, clock, Stepped{}));
}

// The worker still runs tasks during Stop, and they may post to this queue: impl_ stays set
// until it has ended.
TaskQueue::~TaskQueue() { impl_->Stop(); }

TaskQueue* TaskQueue::Current() { return g_current_queue; }

void TaskQueue::PostTask(std::unique_ptr<QueuedTask> task) { impl_->Post(std::move(task)); }

void TaskQueue::PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds) {
  impl_->PostDelayed(std::move(task), milliseconds);
}

const std::string& TaskQueue::name() const { return impl_->name(); }

void TaskQueue::Flush() {
  RTC_CHECK(!IsCurrent()) << "a task queue cannot wait for itself";
  if (impl_->stepped()) {
    impl_->RunPending();
    return;
  }
  Event done(false, false);
  PostTask([&done] { done.Set(); });
  done.Wait(Event::kForever);
}

size_t TaskQueue::RunPending() { return impl_->RunPending(); }

}  // namespace rtc
