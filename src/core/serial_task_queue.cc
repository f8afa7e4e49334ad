// Invariants of the queue.
//
// State flags:
//   is_valid_          false from Stop on; posts and invokes are refused. Atomic: read
//                      without the lock by the run loop and InvokeInternal.
//   is_stopped_        Stop has begun (so a second Stop only logs). Under lock_.
//   scheduled_         the queue is handed to its thread, or is running: a post then only
//                      appends. Cleared only by a clearing run that found both lanes empty,
//                      or when the thread refuses the queue. Under lock_.
//   flushing_commands_ / flushing_data_
//                      a flush is in progress for that lane. New posts go to the holding
//                      lanes while any flush runs, so the flush waits only for work queued
//                      before it. Under lock_.
// Lanes: command_lane_ always runs before data_lane_. command_holding_lane_ and
// data_holding_lane_ hold what a flush set aside or what arrived during it; RestoreAfterFlush
// puts them back in front of the lanes (or releases them when the queue stopped meanwhile),
// so outside a flush both holding lanes are empty.
// Locks, always taken in this order and never held while a task runs or a log line is written:
//   flush_lock_   one flush at a time (a flush from the queue's own thread that finds it held
//                 serves the queue in place instead of waiting).
//   run_lock_     held by the serving thread for a whole run; WaitCurrentTaskExit takes it to
//                 wait for the running task. Recursive for queues without a thread.
//   lock_         the lanes, the flags above and the drop counters.
#include "core/serial_task_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/event.h"
#include "core/core_errors.h"
#include "core/core_location.h"
#include "core/core_task.h"
#include "core/task_base_dispatcher.h"
#include "core/task_queue_monitor.h"

namespace avcore {

namespace {

// Drop warnings of one lane are logged at most once in this many milliseconds.
constexpr int64_t kDropWarningIntervalMs = 2001;

bool DropWarningDue(int64_t* last_warning, int64_t now) {
  if (*last_warning != 0 && now - *last_warning < kDropWarningIntervalMs) return false;
  *last_warning = now;
  return true;
}

int64_t NowMicros() { return rtcore::Clock::SystemClock()->NowMicros(); }

// Completion of one synchronous call. Whoever claims it first decides: the task body runs the
// callable, or the caller withdraws it after a failed post.
struct InvokeState {
  std::atomic<bool> claimed{false};
  // Manual-reset: the body, the release callback and the task's end may all set it.
  rtc::Event done{true, false};
};

// Sets the call's event when the task holding it is destroyed, whether it ran or not.
struct InvokeDoneOnRelease {
  explicit InvokeDoneOnRelease(std::shared_ptr<InvokeState> s) : state(std::move(s)) {}
  ~InvokeDoneOnRelease() { state->done.Set(); }
  std::shared_ptr<InvokeState> state;
};

}  // namespace

SerialTaskQueue::SerialTaskQueue(int32_t thread_mode, const std::string& name,
                                 std::shared_ptr<avbase::TaskBaseThreadInterface> shared_thread,
                                 std::shared_ptr<TaskQueueMonitor> monitor)
    : thread_mode_(thread_mode), name_(name), monitor_(std::move(monitor)) {
  if (thread_mode == kThreadModeFixed) {
    thread_ = std::make_shared<avbase::TaskBaseFixedThread>(name);
  } else if (thread_mode == kThreadModeNoThread) {
    thread_ = std::make_shared<avbase::TaskBaseNoThread>();
  } else {
    thread_ = std::move(shared_thread);
  }
  if (!monitor_) monitor_ = std::make_shared<TaskQueueMonitor>();
  RTC_LOG(kLogInfo) << "SerialTaskQueue create: this=" << this << ", thread=" << thread_.get()
                    << ", name=" << name_;
}

SerialTaskQueue::~SerialTaskQueue() = default;

int32_t SerialTaskQueue::PostTask(std::shared_ptr<CoreTask> task) {
  if (!task) return kErrCoreEmptyPointer;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!is_valid_.load()) return kErrCoreStopped;
    task->set_enqueued(NowMicros());
    const bool is_data = task->type() == kTaskData;
    if (!is_data) monitor_->IncQueued(kTaskRowCommand);
    // What a flush set aside still waits to run: without it, posts during a long flush would
    // pile up in the holding lane past the cap.
    const size_t queued = is_data ? data_lane_.size() + data_holding_lane_.size()
                                  : command_lane_.size() + command_holding_lane_.size();
    const int32_t cap = is_data ? kDataCap : kCommandCap;
    if (queued >= static_cast<size_t>(cap)) {
      int32_t& drops = is_data ? data_drop_count_ : command_drop_count_;
      ++drops;
      const int32_t total = drops;
      const bool warn =
          DropWarningDue(is_data ? &last_data_drop_warning_ : &last_command_drop_warning_,
                         rtcore::Clock::SystemClock()->NowMillis());
      lock.unlock();
      // Logged outside the lock: a log sink may itself post to a queue.
      if (warn) {
        RTC_LOG(kLogError) << "tq:" << this << ", name:" << name_ << (is_data ? ",data" : "command")
                           << " task queue is too long than " << cap
                           << ", drop task:" << task->name() << "-" << task->location()
                           << ", total drop " << total;
      }
      return kErrCoreRefused;
    }
    const bool flushing = flushing_commands_ || flushing_data_;
    Lane& lane = is_data ? (flushing ? data_holding_lane_ : data_lane_)
                         : (flushing ? command_holding_lane_ : command_lane_);
    lane.push_back(std::move(task));
    if (scheduled_ && thread_mode_ != kThreadModeNoThread) return kCoreOk;
    scheduled_ = true;
  }
  return HandToThread();
}

int32_t SerialTaskQueue::HandToThread() {
  if (thread_ && thread_->PostTaskQueue(this) == 0) return kCoreOk;
  // Not listed anywhere: left marked as scheduled, every later post would report success for
  // a task that never runs.
  std::lock_guard<std::mutex> lock(lock_);
  scheduled_ = false;
  return kErrCoreRefused;
}

void SerialTaskQueue::Execute() {
  // The run keeps the queue alive, so a queue released by one of its own tasks is destroyed
  // only after the run has let go of it.
  std::shared_ptr<SerialTaskQueue> self = weak_from_this().lock();
  if (!self) return;
  std::lock_guard<std::recursive_mutex> run(run_lock_);
  const rtc::PlatformThreadRef previous = running_thread_.exchange(rtc::CurrentThreadRef());
  RunLoop(true);
  running_thread_.store(previous);
}

void SerialTaskQueue::RunLoop(bool clearing) {
  while (is_valid_.load()) {
    std::shared_ptr<CoreTask> task;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!command_lane_.empty()) {
        task = std::move(command_lane_.front());
        command_lane_.pop_front();
        monitor_->IncExecuted(kTaskRowCommand);
      } else if (!data_lane_.empty()) {
        task = std::move(data_lane_.front());
        data_lane_.pop_front();
      } else {
        if (clearing) scheduled_ = false;
        return;
      }
    }
    const int64_t start = NowMicros();
    task->Run();
    const int64_t end = NowMicros();
    monitor_->RecordTask(end - start, end, *task);
  }
}

bool SerialTaskQueue::IsCurrent() const {
  const rtc::PlatformThreadRef running = running_thread_.load();
  return running != kNoThread && rtc::IsThreadRefEqual(running, rtc::CurrentThreadRef());
}

void SerialTaskQueue::InvokeInternal(const rtc::Location& location,
                                     const std::function<void()>& callable) {
  if (!is_valid_.load()) {
    RTC_LOG(kLogError) << "in SerialTaskQueue::InvokeInternal, state error, is_valid_=" << 0;
    return;
  }
  if (IsCurrent()) {
    monitor_->IncQueued(kTaskRowCommand);
    monitor_->IncExecuted(kTaskRowCommand);
    const int64_t start = NowMicros();
    callable();
    monitor_->RecordInlineTask(NowMicros() - start);
    return;
  }
  auto state = std::make_shared<InvokeState>();
  auto notifier = std::make_shared<InvokeDoneOnRelease>(state);
  const std::function<void()>* target = &callable;
  std::shared_ptr<CoreTask> task =
      CoreTask::create(location, "invoke", kTaskCommand, [state, notifier, target] {
        if (!state->claimed.exchange(true)) (*target)();
        state->done.Set();
      });
  notifier.reset();
  if (!task) {
    RTC_LOG(kLogError) << "in SerialTaskQueue::InvokeInternal, this=" << this
                       << ", CoreTask::create fail.";
    return;
  }
  task->set_release_callback([state] { state->done.Set(); });
  std::weak_ptr<CoreTask> weak_task = task;
  if (PostTask(std::move(task)) == kCoreOk) {
    state->done.Wait(rtc::Event::kForever);
    return;
  }
  // The post failed, yet the task may still sit in a lane (a thread that refused the queue).
  // It holds a reference to the caller's callable, which dies when we return: withdraw it.
  if (state->claimed.exchange(true)) {
    // Already running somewhere: the reference is in use until it ends.
    state->done.Wait(rtc::Event::kForever);
    return;
  }
  if (std::shared_ptr<CoreTask> queued = weak_task.lock()) RemoveTask(queued);
}

void SerialTaskQueue::RemoveTask(const std::shared_ptr<CoreTask>& task) {
  std::lock_guard<std::mutex> lock(lock_);
  for (Lane* lane : {&command_lane_, &command_holding_lane_}) {
    lane->erase(std::remove(lane->begin(), lane->end(), task), lane->end());
  }
}

void SerialTaskQueue::Flush(bool commands, bool data) {
  if (!commands && !data) return;
  std::unique_lock<std::mutex> flush_lock(flush_lock_, std::defer_lock);
  if (IsCurrent()) {
    // A flush on another thread holds the lock and waits for this very thread: waiting for
    // the lock would dead-lock both, so serve the queue (and that flush's markers) in place.
    if (!flush_lock.try_lock()) {
      {
        // Work set aside by that flush was posted after what is in the lanes; run it too.
        std::lock_guard<std::mutex> lock(lock_);
        std::move(command_holding_lane_.begin(), command_holding_lane_.end(),
                  std::back_inserter(command_lane_));
        std::move(data_holding_lane_.begin(), data_holding_lane_.end(),
                  std::back_inserter(data_lane_));
        command_holding_lane_.clear();
        data_holding_lane_.clear();
      }
      RunLoop(false);
      return;
    }
  } else {
    flush_lock.lock();
  }
  std::vector<std::shared_ptr<rtc::Event>> markers;
  bool had_work = false;
  bool schedule = false;
  bool scheduled = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    flushing_commands_ = commands;
    flushing_data_ = data;
    had_work = !command_lane_.empty() || !data_lane_.empty();
    if (had_work) {
      // A selected lane gets a marker at its end; an unselected one is set aside whole.
      auto mark_or_set_aside = [&markers](bool selected, const rtc::Location& location, Lane& lane,
                                          Lane& holding_lane) {
        if (selected) {
          auto marker = std::make_shared<FlushCoreTaskImpl>(location);
          marker->set_enqueued(NowMicros());
          markers.push_back(marker->done_event());
          lane.push_back(std::move(marker));
        } else {
          std::move(lane.begin(), lane.end(), std::back_inserter(holding_lane));
          lane.clear();
        }
      };
      mark_or_set_aside(commands, CORE_LOCATION("Flush"), command_lane_, command_holding_lane_);
      mark_or_set_aside(data, CORE_LOCATION("Flush"), data_lane_, data_holding_lane_);
      // Lanes with work are always handed to the thread; make sure the markers are too.
      if (!scheduled_) scheduled_ = schedule = true;
    }
    scheduled = scheduled_;
  }
  if (had_work) {
    if (schedule && HandToThread() != kCoreOk) {
      // No thread will ever run the markers: do not wait for them.
      markers.clear();
    }
    if (IsCurrent()) {
      RunLoop(false);
    } else {
      for (const auto& marker : markers) marker->Wait(rtc::Event::kForever);
    }
  } else if (!IsCurrent() && scheduled) {
    WaitCurrentTaskExit();
  }
  RestoreAfterFlush();
}

void SerialTaskQueue::RestoreAfterFlush() {
  Lane dropped_commands;
  Lane dropped_data;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (is_valid_.load()) {
      command_lane_.insert(command_lane_.begin(), command_holding_lane_.begin(),
                           command_holding_lane_.end());
      data_lane_.insert(data_lane_.begin(), data_holding_lane_.begin(), data_holding_lane_.end());
      command_holding_lane_.clear();
      data_holding_lane_.clear();
      if (!scheduled_ && (!command_lane_.empty() || !data_lane_.empty())) {
        scheduled_ = schedule = true;
      }
    } else {
      // Stopped during the flush: the set-aside work can never run, and a synchronous caller
      // waiting on one of these tasks would otherwise wait forever.
      dropped_commands.swap(command_holding_lane_);
      dropped_data.swap(data_holding_lane_);
    }
    flushing_commands_ = false;
    flushing_data_ = false;
  }
  for (const auto& task : dropped_commands) task->Release();
  if (schedule) HandToThread();
}

void SerialTaskQueue::Stop() {
  Lane commands;
  Lane data;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (is_stopped_) {
      lock.unlock();
      RTC_LOG(kLogError) << "serial task queue stop, is_stopped_ is true, this=" << this;
      return;
    }
    is_stopped_ = true;
    is_valid_.store(false);
    commands.swap(command_lane_);
    data.swap(data_lane_);
  }
  RTC_LOG(kLogInfo) << "serial task queue stop begine: this=" << this
                    << ", thread=" << thread_.get() << ",command_size=" << commands.size()
                    << ", data_size=" << data.size();
  // Released outside the lock: discarded tasks may hold the last references to plugins.
  for (const auto& task : commands) task->Release();
  commands.clear();
  data.clear();
  TaskBaseDispatcher::Instance()->UnregisterQueue(this);
  if (thread_) {
    thread_->RemoveTaskQueue(this);
    if (thread_mode_ == kThreadModeFixed) thread_->Stop();
  }
  WaitCurrentTaskExit();
  RTC_LOG(kLogInfo) << "serial task queue stop success: this=" << this;
}

void SerialTaskQueue::WaitCurrentTaskExit() {
  if (IsCurrent()) {
    RTC_LOG(kLogError) << "call WaitCurrentTaskExit in task queue thread , will dead lock!!!";
    return;
  }
  std::lock_guard<std::recursive_mutex> run(run_lock_);
}

void SerialTaskQueue::ClearDataTasks() {
  Lane data;
  {
    std::lock_guard<std::mutex> lock(lock_);
    data.swap(data_lane_);
  }
}

int32_t SerialTaskQueue::GetCommandTaskSize() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int32_t>(command_lane_.size());
}

int32_t SerialTaskQueue::GetDataTaskSize() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int32_t>(data_lane_.size());
}

int32_t SerialTaskQueue::GetDataDropCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return data_drop_count_;
}

int32_t SerialTaskQueue::GetCommandDropCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return command_drop_count_;
}

std::shared_ptr<DispatcherLooperId> SerialTaskQueue::StartLooperTask(int32_t period_ms,
                                                                     std::function<void()> body) {
  return TaskBaseDispatcher::Instance()->RegisterLooper(
      weak_from_this().lock(), period_ms, std::move(body), CORE_LOCATION("StartLooperTask"), false);
}

int32_t SerialTaskQueue::StopLooperTask(const std::shared_ptr<DispatcherLooperId>& looper_id) {
  return TaskBaseDispatcher::Instance()->UnregisterLooper(this, looper_id);
}

}  // namespace avcore
