// Helpers shared by the tests of the task framework.
#ifndef CORE_CORE_TEST_UTIL_H_
#define CORE_CORE_TEST_UTIL_H_

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"

namespace avcore {
namespace testing_util {

// Collects log lines while it lives.
using ScopedLogCapture = rtc::LogCaptureForTest;

// A clock that moves only when told; counts how often it is read.
class SteppedClock : public rtcore::UnixRealTimeClock {
 public:
  int64_t NowMicros() const override {
    reads_.fetch_add(1);
    return now_us_.load();
  }
  int64_t NowMillis() const override { return NowMicros() / 1000; }
  void SetMicros(int64_t micros) { now_us_.store(micros); }
  void SetMillis(int64_t millis) { SetMicros(millis * 1000); }
  int reads() const { return reads_.load(); }

 private:
  std::atomic<int64_t> now_us_{0};
  mutable std::atomic<int> reads_{0};
};

// Thread-safe record of what ran, in order.
class Trace {
 public:
  void Add(const std::string& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;
};

inline std::shared_ptr<CoreTask> MakeTask(int32_t type, std::function<void()> body) {
  return CoreTask::create(rtc::Location("Test", "core_test:1"), type == kTaskData ? "data" : "t",
                          type, std::move(body));
}

// Occupies a queue's thread until released. The events are shared with the task, which may
// still be waking up when the blocker goes out of scope.
class Blocker {
 public:
  void BlockOn(SerialTaskQueue& queue) {
    auto started = started_;
    auto release = release_;
    queue.PostTask(MakeTask(kTaskCommand, [started, release] {
      started->Set();
      release->Wait(rtc::Event::kForever);
    }));
    started_->Wait(rtc::Event::kForever);
  }
  void Release() { release_->Set(); }

 private:
  std::shared_ptr<rtc::Event> started_ = std::make_shared<rtc::Event>(true, false);
  std::shared_ptr<rtc::Event> release_ = std::make_shared<rtc::Event>(true, false);
};

// True while a thread of this process carries `name`.
inline bool ThreadExists(const std::string& name) {
  bool found = false;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string thread_name;
      std::getline(comm, thread_name);
      found = found || thread_name == name;
    }
    closedir(dir);
  }
  return found;
}

// Waits (yielding) until `condition` holds.
template <typename Condition>
void WaitUntil(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

}  // namespace testing_util
}  // namespace avcore

#endif  // CORE_CORE_TEST_UTIL_H_
