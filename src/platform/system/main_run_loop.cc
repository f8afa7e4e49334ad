/*
 * Runs posted tasks in order of due time, then of posting, from a map sorted by that pair. In real
 * time a worker thread, started by a post that finds none, takes the tasks; in manual time
 * AdvanceForTesting takes them on the caller's thread. Both move a task out of the map and release
 * lock_ before calling it, so the task can post again.
 */
#include "platform/system/main_run_loop.h"

#include <chrono>

#include "platform/system/owner_check.h"

namespace platform {

MainRunLoop::~MainRunLoop() { StopThread(); }

MainRunLoop* MainRunLoop::Shared() {
  static MainRunLoop loop;
  return &loop;
}

int64_t MainRunLoop::NowMsLocked() const {
  if (manual_) return manual_now_ms_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MainRunLoop::PostDelayedTask(std::function<void()> task, int64_t delay_ms) {
  if (!task) return;
  std::lock_guard<std::mutex> hold(lock_);
  // A negative delay counts as 0. Tasks due in the same millisecond still get distinct keys
  // through next_seq_, so neither displaces the other.
  const int64_t due = NowMsLocked() + (delay_ms > 0 ? delay_ms : 0);
  tasks_.emplace(Key(due, next_seq_++), std::move(task));
  if (!manual_ && !thread_.joinable()) {
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  // The new task may be due before the one the thread is sleeping towards; waking makes Run work
  // out its wait again.
  wake_.notify_one();
}

void MainRunLoop::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_) {
    if (tasks_.empty()) {
      wake_.wait(hold);
      continue;
    }
    const int64_t wait_ms = tasks_.begin()->first.first - NowMsLocked();
    if (wait_ms > 0) {
      wake_.wait_for(hold, std::chrono::milliseconds(wait_ms));
      continue;
    }
    std::function<void()> task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    hold.unlock();
    task();
    task = nullptr;  // captured state goes before the lock is taken again
    hold.lock();
  }
}

void MainRunLoop::StopThread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    wake_.notify_all();
    // Leaves thread_ not joinable, so a later post can start a new thread. The join comes after
    // the lock is released, because Run needs the lock to see stopping_.
    thread.swap(thread_);
  }
  // A reset from one of the loop's own tasks would join the loop's thread from itself.
  PLATFORM_DCHECK_OFF(thread);
  if (thread.joinable()) thread.join();
}

void MainRunLoop::SetManualTimeForTesting(bool manual) {
  StopThread();
  std::lock_guard<std::mutex> hold(lock_);
  // Pending tasks keep their delays relative to the clock they were posted on.
  const int64_t before = NowMsLocked();
  manual_ = manual;
  // With the real clock at 70000 and the manual one at 0, shift is -70000: a task due at 70500
  // moves to 500 and is still 500 ms away.
  const int64_t shift = NowMsLocked() - before;
  std::map<Key, std::function<void()>> shifted;
  for (auto& entry : tasks_) {
    shifted.emplace(Key(entry.first.first + shift, entry.first.second), std::move(entry.second));
  }
  tasks_.swap(shifted);
  if (!manual_ && !tasks_.empty()) {
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }
}

void MainRunLoop::AdvanceForTesting(int64_t ms) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!manual_) return;
  const int64_t target = manual_now_ms_ + (ms > 0 ? ms : 0);
  while (!tasks_.empty() && tasks_.begin()->first.first <= target) {
    // Steps the clock to the task's due time, so delays posted inside it count from there: in an
    // advance from 0 to 999, a task due at 200 that posts with delay 500 gets 700, which still
    // runs. An overdue task does not move the clock back.
    if (tasks_.begin()->first.first > manual_now_ms_) manual_now_ms_ = tasks_.begin()->first.first;
    std::function<void()> task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    hold.unlock();
    task();
    task = nullptr;
    hold.lock();
  }
  manual_now_ms_ = target;
}

void MainRunLoop::ResetForTesting() {
  StopThread();
  std::map<Key, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped.swap(tasks_);
    manual_ = false;
    manual_now_ms_ = 0;
  }
  // Destroyed outside the lock: a captured object's destructor may post.
}

}  // namespace platform
