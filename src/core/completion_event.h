// A one-shot event: Set releases every current and later Wait. Setting twice is harmless,
// which is what lets a task signal its waiter both when it runs and when it is discarded.
#ifndef CORE_COMPLETION_EVENT_H_
#define CORE_COMPLETION_EVENT_H_

#include <condition_variable>
#include <mutex>

namespace avcore {

class CompletionEvent {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace avcore

#endif  // CORE_COMPLETION_EVENT_H_
