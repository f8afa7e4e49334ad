/*
 * Runs a callback again and again on a thread of its own until the timer is destroyed. The thread
 * alternates between waiting on a condition variable and firing; the destructor sets the stop flag
 * under the mutex, wakes the thread, and joins it unless it is running on that very thread.
 */
#include "api/morvo_repeating_timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

class ThreadTimer : public MorvoRepeatingTimer {
 public:
  ThreadTimer(int64_t interval_ms, bool fire_at_start, std::function<void()> fire)
      : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, interval_ms, fire_at_start, fire = std::move(fire)] {
      std::unique_lock<std::mutex> lock(state->mu);
      bool wait_first = !fire_at_start;
      for (;;) {
        // The wait starts after the handler returns: an interval of 50 ms and a handler of 20 ms
        // give calls 70 ms apart.
        if (wait_first && state->cv.wait_for(lock, std::chrono::milliseconds(interval_ms),
                                             [&] { return state->stop; })) {
          return;
        }
        if (state->stop) return;
        wait_first = true;
        // Fires unlocked, because a handler that destroys the timer runs the destructor, which
        // takes this same mutex.
        lock.unlock();
        fire();
        lock.lock();
      }
    });
  }
  ~ThreadTimer() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stop = true;
    }
    state_->cv.notify_all();
    // Destroyed from its own handler: the thread ends on its own after the handler returns
    // (the state it reads is shared with it).
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<MorvoRepeatingTimer> MorvoStartThreadTimer(int64_t interval_ms, bool fire_at_start,
                                                           std::function<void()> fire) {
  return std::make_unique<ThreadTimer>(interval_ms, fire_at_start, std::move(fire));
}
