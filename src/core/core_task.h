// A queued unit of work of a serial task queue. The type decides the lane: data tasks go to
// the bounded data lane, every other kind to the command lane, which always runs first.
#ifndef CORE_CORE_TASK_H_
#define CORE_CORE_TASK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/rtcore/rtc_base/logging.h"

namespace rtc {
class Event;
}  // namespace rtc

namespace avcore {

enum CoreTaskType : int32_t {
  kTaskCommand = 0,
  kTaskMessage = 1,
  kTaskData = 2,
  kTaskLink = 3,
  kTaskLooper = 4,
  kTaskFlush = 6,
};

class CoreTask {
 public:
  // A command-like task that runs `body`; empty when the body is empty.
  static std::shared_ptr<CoreTask> create(const rtc::Location& location, const std::string& name,
                                          int32_t type, std::function<void()> body);

  virtual ~CoreTask();
  virtual bool Run() = 0;

  const std::string& name() const { return name_; }
  const std::string& location() const { return location_; }
  int64_t created() const { return created_; }
  int32_t type() const { return type_; }

  // Microseconds at which the queue last accepted the task; 0 before.
  int64_t enqueued() const { return enqueued_.load(std::memory_order_relaxed); }
  void set_enqueued(int64_t micros) { enqueued_.store(micros, std::memory_order_relaxed); }

  void set_release_callback(std::function<void()> callback) {
    release_callback_ = std::move(callback);
  }
  // Tells the poster that the task was discarded without running.
  void Release() {
    if (release_callback_) release_callback_();
  }

 protected:
  CoreTask(const rtc::Location& location, const std::string& name, int32_t type);

 private:
  std::string name_;
  std::string location_;
  int64_t created_;
  std::atomic<int64_t> enqueued_{0};
  int32_t type_;
  std::function<void()> release_callback_;
};

class CoreTaskImpl : public CoreTask {
 public:
  CoreTaskImpl(const rtc::Location& location, const std::string& name, int32_t type,
               std::function<void()> body);
  bool Run() override;

 private:
  std::function<void()> body_;
};

// Marker of a flush: its event (manual-reset, so it stays set for the waiter) is set when it
// runs or, failing that, when it is destroyed, so a flush never waits on a marker that was
// thrown away.
class FlushCoreTaskImpl : public CoreTask {
 public:
  explicit FlushCoreTaskImpl(const rtc::Location& location);
  ~FlushCoreTaskImpl() override;
  bool Run() override;
  const std::shared_ptr<rtc::Event>& done_event() const { return done_event_; }

 private:
  bool done_ = false;
  std::shared_ptr<rtc::Event> done_event_;
};

}  // namespace avcore

#endif  // CORE_CORE_TASK_H_
