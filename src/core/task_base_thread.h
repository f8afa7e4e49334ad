// Task threads: what runs serial task queues. A thread keeps a run list of queues that have
// work and calls each queue's Execute in turn. TaskBaseFixedThread is a dedicated worker named
// after its queue; TaskBaseNoThread runs a queue at once on whichever thread posts to it.
#ifndef CORE_TASK_BASE_THREAD_H_
#define CORE_TASK_BASE_THREAD_H_

#include <cstdint>
#include <memory>
#include <string>

namespace rtcore {
class Clock;
}  // namespace rtcore

namespace avbase {

// What a thread runs: Execute runs the queue until it has nothing left.
class ThreadTaskInterface {
 public:
  virtual ~ThreadTaskInterface() = default;
  virtual void Execute() = 0;
};

class TaskBaseThreadInterface {
 public:
  virtual ~TaskBaseThreadInterface() = default;
  virtual void Stop() = 0;
  // 0 when accepted, -1 when the thread no longer serves queues.
  virtual int32_t PostTaskQueue(ThreadTaskInterface* queue) = 0;
  virtual int32_t RemoveTaskQueue(ThreadTaskInterface* queue) = 0;
  virtual void EnableStatistics(bool enable) = 0;
  // Busy share of the time since the previous call, in percent; -1 when unknown.
  virtual int32_t GetLoadPercent() = 0;
  virtual void ThreadMain() = 0;
};

class TaskBaseFixedThread : public TaskBaseThreadInterface {
 public:
  // `clock` times the load statistics: the process clock when null; tests step their own.
  explicit TaskBaseFixedThread(const std::string& name, const rtcore::Clock* clock = nullptr);
  // Joins a worker that was not stopped; from the worker itself (the last reference dropped by
  // one of its own tasks) the worker is let go instead, as a thread cannot join itself.
  ~TaskBaseFixedThread() override;

  void Stop() override;
  int32_t PostTaskQueue(ThreadTaskInterface* queue) override;
  int32_t RemoveTaskQueue(ThreadTaskInterface* queue) override;
  void EnableStatistics(bool enable) override;
  int32_t GetLoadPercent() override;
  void ThreadMain() override;

 private:
  // Everything the worker touches, shared with it so that the worker never reads a
  // released thread object.
  struct State;
  std::shared_ptr<State> state_;
  bool started_ = false;
};

class TaskBaseNoThread : public TaskBaseThreadInterface {
 public:
  void Stop() override {}
  int32_t PostTaskQueue(ThreadTaskInterface* queue) override;
  int32_t RemoveTaskQueue(ThreadTaskInterface*) override { return 0; }
  void EnableStatistics(bool) override {}
  int32_t GetLoadPercent() override { return -1; }
  void ThreadMain() override {}
};

}  // namespace avbase

#endif  // CORE_TASK_BASE_THREAD_H_
