// The stand-in for the application's main thread and its run loop: one process-wide serial
// loop of tasks, each due after an optional delay. It runs on a thread of its own, started by
// the first post and joined by ResetForTesting or at process exit. Tests switch it to manual
// time: nothing runs until the test advances the clock, and due tasks then run in order on the
// test's thread. Tasks run without the loop's lock held and may post further tasks.
#ifndef PLATFORM_SYSTEM_MAIN_RUN_LOOP_H_
#define PLATFORM_SYSTEM_MAIN_RUN_LOOP_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

class MainRunLoop {
 public:
  MainRunLoop() = default;
  ~MainRunLoop();
  MainRunLoop(const MainRunLoop&) = delete;
  MainRunLoop& operator=(const MainRunLoop&) = delete;

  static MainRunLoop* Shared();

  void PostTask(std::function<void()> task) { PostDelayedTask(std::move(task), 0); }
  void PostDelayedTask(std::function<void()> task, int64_t delay_ms);

  // Test controls; neither may run inside a task of the loop.
  // Manual time stops the thread; queued tasks stay and become due by the manual clock.
  void SetManualTimeForTesting(bool manual);
  // Manual time: moves the clock on by `ms`, running every task due by then (0 runs what is
  // due now).
  void AdvanceForTesting(int64_t ms);
  // Stops the thread, drops every queued task and goes back to real time.
  void ResetForTesting();

 private:
  using Key = std::pair<int64_t, uint64_t>;  // due time in ms, posting order

  int64_t NowMsLocked() const;
  void Run();
  void StopThread();

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> tasks_;
  uint64_t next_seq_ = 0;
  bool manual_ = false;
  int64_t manual_now_ms_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform

#endif  // PLATFORM_SYSTEM_MAIN_RUN_LOOP_H_
