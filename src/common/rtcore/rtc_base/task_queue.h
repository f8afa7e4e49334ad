// A serial queue of owned tasks run one at a time, in posting order, on one worker thread
// named after the queue, with optional delays (a heap on the steady clock, or on a clock
// given at construction), and a way to ask which queue the calling code runs on.
//
// Destruction waits for every task posted before it (and a running one) to finish; delayed
// tasks not yet due and tasks posted later are destroyed without running. The destructor
// must not run on the queue itself.
//
// A stepped queue (CreateStepped) has no worker thread: its tasks run only inside RunPending,
// Flush or the destructor, on the calling thread, which counts as the queue meanwhile. Tests
// and fuzz targets use it where what runs must not depend on thread timing.
#ifndef COMMON_RTCORE_RTC_BASE_TASK_QUEUE_H_
#define COMMON_RTCORE_RTC_BASE_TASK_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace rtcore {
class Clock;
}  // namespace rtcore

namespace rtc {

class QueuedTask {
 public:
  virtual ~QueuedTask() = default;
  // True lets the queue delete the task after it ran; false means the task took care of its
  // own lifetime (for example it reposted itself) and must not be deleted.
  virtual bool Run() = 0;
};

template <class Closure>
class ClosureTask : public QueuedTask {
 public:
  explicit ClosureTask(Closure&& closure) : closure_(std::forward<Closure>(closure)) {}

 private:
  bool Run() override {
    closure_();
    return true;
  }
  typename std::decay<Closure>::type closure_;
};

template <class Closure>
std::unique_ptr<QueuedTask> NewClosure(Closure&& closure) {
  return std::make_unique<ClosureTask<Closure>>(std::forward<Closure>(closure));
}

class TaskQueue {
 public:
  enum class Priority { NORMAL = 0, HIGH = 1, LOW = 2 };

  explicit TaskQueue(const char* queue_name, Priority priority = Priority::NORMAL);
  // Delayed tasks fall due on `clock`'s time (it must outlive the queue); a test clock's
  // advance wakes the queue.
  TaskQueue(const char* queue_name, rtcore::Clock* clock, Priority priority = Priority::NORMAL);
  // A queue without a worker thread; delayed tasks fall due on `clock` (the steady clock when
  // null), which must outlive the queue.
  static std::unique_ptr<TaskQueue> CreateStepped(const char* queue_name,
                                                  rtcore::Clock* clock = nullptr);
  ~TaskQueue();

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // The queue whose task is running on the calling thread, or null.
  static TaskQueue* Current();
  bool IsCurrent() const { return Current() == this; }

  void PostTask(std::unique_ptr<QueuedTask> task);
  void PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds);

  template <class Closure, class = std::enable_if_t<
                               !std::is_convertible<Closure, std::unique_ptr<QueuedTask>>::value>>
  void PostTask(Closure&& closure) {
    PostTask(NewClosure(std::forward<Closure>(closure)));
  }
  template <class Closure, class = std::enable_if_t<
                               !std::is_convertible<Closure, std::unique_ptr<QueuedTask>>::value>>
  void PostDelayedTask(Closure&& closure, uint32_t milliseconds) {
    PostDelayedTask(NewClosure(std::forward<Closure>(closure)), milliseconds);
  }

  const std::string& name() const;

  // Returns once every task posted before the call has run: a worker runs them meanwhile, a
  // stepped queue runs them (and what is due) here. Not from a task of this queue.
  void Flush();
  // Stepped queues only: runs the ready and due tasks, and those they post, until none is
  // left; returns how many ran. Not from a task of this queue.
  size_t RunPending();

 private:
  class Impl;
  struct Stepped {};
  TaskQueue(const char* queue_name, rtcore::Clock* clock, Stepped);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_TASK_QUEUE_H_
