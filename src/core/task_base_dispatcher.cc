/*
 * Posts periodic work to serial queues from one list of deadlines. Registration adds an entry to
 * loopers_ under lock_ and wakes the thread, whose loop goes through SleepLengthMs, a wait on
 * signal_ and DispatchDue. A pass copies the due entries under lock_ but posts them without it,
 * while dispatch_lock_ keeps deadlines to one pass at a time; where both locks are taken,
 * dispatch_lock_ comes first. A posted run raises the task's in_flight count and Run lowers it,
 * which tells later passes what is unfinished. Loopers are accepted only while running_ is set,
 * between the first Start and the last Stop.
 */
#include "core/task_base_dispatcher.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"
#include "core/core_errors.h"
#include "core/serial_task_queue.h"

namespace avcore {

namespace {
std::atomic<uint64_t> g_next_looper_id{1};
}  // namespace

LooperCoreTaskImpl::LooperCoreTaskImpl(const rtc::Location& location, std::function<void()> body)
    : CoreTask(location, "loop", kTaskLooper), body_(std::move(body)) {}

bool LooperCoreTaskImpl::Run() {
  // A run cancelled while queued leaves in_flight raised; by then its looper has left the list.
  if (cancelled_.load()) return true;
  body_();
  // Lowered only after the body, so a pass sees a running body as in flight. The loop stops at
  // zero, so the count cannot go negative here.
  int32_t current = in_flight_.load();
  while (current > 0 && !in_flight_.compare_exchange_weak(current, current - 1)) {
  }
  return true;
}

TaskBaseDispatcher* TaskBaseDispatcher::Instance() {
  static std::atomic<TaskBaseDispatcher*> instance{nullptr};
  TaskBaseDispatcher* current = instance.load(std::memory_order_acquire);
  if (current) return current;
  auto fresh = std::make_unique<TaskBaseDispatcher>();
  // One caller installs its object. For a loser the failed exchange loads the winner into current,
  // and the unique_ptr destroys the spare, which was never started.
  if (instance.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();  // lives for the whole process
  }
  return current;
}

TaskBaseDispatcher::TaskBaseDispatcher(const rtcore::Clock* clock, bool with_thread)
    : clock_(clock ? clock : rtcore::Clock::SystemClock()), with_thread_(with_thread) {}

TaskBaseDispatcher::~TaskBaseDispatcher() {
  // Stop acts only on a count of exactly 1. With three Starts outstanding it would just lower the
  // count to 2 and leave thread_ joinable, and destroying a joinable std::thread terminates the
  // process.
  if (running_.load()) {
    std::lock_guard<std::mutex> lock(lock_);
    users_ = 1;
  }
  Stop();
}

int64_t TaskBaseDispatcher::Now() const { return clock_->NowMillis(); }

void TaskBaseDispatcher::Start() {
  std::thread::id started;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const int32_t users = users_++;
    if (users != 0 || running_.load()) return;
    running_.store(true);
    // Without a thread the dispatcher still counts as running, so loopers can be registered and
    // the caller drives the passes.
    if (!with_thread_) return;
    auto alive = std::make_shared<std::atomic<bool>>(true);
    thread_alive_ = alive;
    thread_ = std::thread([this, alive] { ThreadMain(alive); });
    // Read under the lock, because a Stop elsewhere may swap thread_ out once it is released.
    started = thread_.get_id();
  }
  RTC_LOG(kLogInfo) << "dispatcher start thread.id=" << started;
}

void TaskBaseDispatcher::Stop() {
  std::thread thread;
  std::list<std::shared_ptr<LooperInfo>> loopers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const int32_t users = users_;
    // A Stop without a matching Start would leave the count negative, and the next Start
    // would then never start the thread.
    if (users_ > 0) --users_;
    if (users != 1 || !running_.load()) return;
    running_.store(false);
    if (thread_alive_) thread_alive_->store(false);
    thread_alive_.reset();
    signal_->wake.store(false);
    // Swapped out so that the entries, with their bodies and queue references, are destroyed as
    // Stop returns, without lock_ held.
    loopers.swap(loopers_);
    // Taken out under the lock: a Start racing this Stop may already set up a new thread.
    thread.swap(thread_);
  }
  RTC_LOG(kLogInfo) << "dispatcher stop begin";
  {
    // The waiting thread tests its condition under this mutex, so it either sees its alive flag
    // cleared or is already waiting when notified. All are notified because a thread from a racing
    // Start may wait on the same condition variable.
    std::lock_guard<std::mutex> wait_lock(signal_->mutex);
    signal_->cv.notify_all();
  }
  // Joined without lock_, which the ending thread may still need to finish its pass.
  if (thread.joinable()) {
    // The last core can go inside a looper run on this very thread (a queue without thread):
    // a thread cannot join itself, so it is let go and ends once `running` is seen cleared.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  RTC_LOG(kLogInfo) << "dispatcher stop end";
}

std::shared_ptr<DispatcherLooperId> TaskBaseDispatcher::RegisterLooper(
    const std::shared_ptr<SerialTaskQueue>& queue, int32_t period_ms, std::function<void()> body,
    const rtc::Location& location, bool catch_up) {
  if (period_ms <= 0 || !queue || !body) {
    RTC_LOG(kLogError) << "register loop param err task_q=" << queue.get()
                       << ", loop_ms=" << period_ms;
    return nullptr;
  }
  uint64_t id = 0;
  size_t count = 0;
  std::shared_ptr<LooperHold> hold;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!running_.load()) {
      // Released before logging, since a log sink may call back into the dispatcher and lock_ is
      // not recursive.
      lock.unlock();
      RTC_LOG(kLogError) << "TaskBaseDispatcher state error, running is false";
      return nullptr;
    }
    auto info = std::make_shared<LooperInfo>();
    info->queue = queue;
    info->task = std::make_shared<LooperCoreTaskImpl>(location, std::move(body));
    info->period = period_ms;
    info->id = id = g_next_looper_id.fetch_add(1);
    // The first run is one full period away: registered at 0 with period 1000, it is due at 1000.
    info->next = Now() + period_ms;
    info->catch_up = catch_up;
    info->hold->signal = signal_;
    hold = info->hold;
    loopers_.push_back(std::move(info));
    count = loopers_.size();
  }
  RTC_LOG(kLogInfo) << "register loop task_q " << queue.get() << " loop_ms " << period_ms
                    << " size " << count << " comensate "
                    << (catch_up ? 1 : 0) << " succ";
  // The thread may be in a sleep of up to kLongestSleepMs, computed without this looper.
  Wakeup();
  return std::make_shared<DispatcherLooperId>(id, std::move(hold));
}

int32_t TaskBaseDispatcher::UnregisterLooper(const SerialTaskQueue* queue,
                                             const std::shared_ptr<DispatcherLooperId>& looper_id) {
  if (!queue || !looper_id) {
    RTC_LOG(kLogError) << "unregister loop param err task_q " << queue << " task id "
                       << looper_id.get();
    return kErrCoreEmptyPointer;
  }
  std::shared_ptr<LooperInfo> removed;
  size_t count = 0;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!running_.load()) {
      lock.unlock();
      RTC_LOG(kLogError) << "TaskBaseDispatcher state error, running is false";
      return kErrCoreStopped;
    }
    count = loopers_.size();
    for (auto it = loopers_.begin(); it != loopers_.end(); ++it) {
      if ((*it)->queue.get() == queue && (*it)->id == looper_id->id) {
        // Moved out so that the last reference, if this is it, is dropped after lock_ is released.
        removed = std::move(*it);
        removed->task->Cancel();  // a run already queued then does nothing
        loopers_.erase(it);
        break;
      }
    }
  }
  if (!removed) {
    RTC_LOG(kLogError) << "unregister loop task_q " << queue << " task_id " << looper_id->id
                       << " not find";
    return kErrCoreNotFound;
  }
  RTC_LOG(kLogInfo) << "unregister loop task_q " << queue << " task_id " << looper_id->id
                    << " size " << count << " succ";
  Wakeup();
  return kCoreOk;
}

int32_t TaskBaseDispatcher::UnregisterQueue(const SerialTaskQueue* queue) {
  std::list<std::shared_ptr<LooperInfo>> removed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = loopers_.begin(); it != loopers_.end();) {
      // Taken before the splice, which moves the node into the other list and would lead the
      // iteration there.
      auto next = std::next(it);
      if ((*it)->queue.get() == queue) removed.splice(removed.end(), loopers_, it);
      it = next;
    }
  }
  Wakeup();
  return kCoreOk;
}

void TaskBaseDispatcher::Wakeup() { signal_->Wake(); }

int32_t TaskBaseDispatcher::SleepLengthMs() {
  // Passes change next under dispatch_lock_ alone, so lock_ would not be enough to read it here.
  std::lock_guard<std::mutex> pass(dispatch_lock_);
  std::lock_guard<std::mutex> lock(lock_);
  const int64_t now = Now();
  int64_t sleep = kLongestSleepMs;
  for (const auto& looper : loopers_) {
    // A held looper wakes the thread when it is released.
    if (looper->hold->held.load(std::memory_order_relaxed)) continue;
    // Posted once overdue, the millisecond after its deadline.
    sleep = std::min(sleep, looper->next + 1 - now);
  }
  // A looper already overdue gives a negative length, which becomes no sleep at all.
  return static_cast<int32_t>(std::max<int64_t>(sleep, 0));
}

size_t TaskBaseDispatcher::LooperCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return loopers_.size();
}

void TaskBaseDispatcher::DispatchDue() {
  std::lock_guard<std::mutex> pass(dispatch_lock_);
  const int64_t now = Now();
  std::vector<std::shared_ptr<LooperInfo>> due;
  {
    // Only the copy needs lock_. A queue without a thread may run the body inside PostTask, and
    // that body may call Stop or UnregisterLooper, which take lock_.
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& looper : loopers_) {
      // Entries due exactly now are collected too, but the strict comparisons below post them only
      // from the next millisecond on.
      if (looper->next <= now) {
        due.push_back(looper);
      } else if (!looper->hold->held.load(std::memory_order_relaxed)) {
        looper->seen_held = false;  // released, and no held beat has passed since
      }
    }
  }
  for (const auto& looper : due) {
    if (looper->hold->held.load(std::memory_order_relaxed)) {
      // Held: the periods pass, none is made up later.
      while (looper->next < now) looper->next += looper->period;
      looper->seen_held = true;
      continue;
    }
    if (looper->seen_held) {
      // Released since the last pass, which may be several periods ago: the beats that passed
      // meanwhile were held ones, the next run keeps the old beat.
      looper->seen_held = false;
      while (looper->next < now) looper->next += looper->period;
    }
    std::atomic<int32_t>& in_flight = looper->task->in_flight();
    if (!looper->catch_up) {
      if (looper->next >= now) continue;
      if (in_flight.load() > 0) {
        looper->next = now + looper->period;  // the previous run is not done: skip this period
        continue;
      }
      // Raised before posting, because the run may finish on the queue's thread before PostTask
      // returns; a refused post takes it back.
      in_flight.fetch_add(1);
      if (looper->queue->PostTask(looper->task) != kCoreOk) in_flight.fetch_sub(1);
      while (looper->next < now) looper->next += looper->period;
    } else {
      while (looper->next < now) {
        // With period 1000, three runs in flight make 3000, below 3001, so a fourth is posted; at
        // 4000 the remaining missed periods are dropped. The cast keeps the product from
        // overflowing 32 bits.
        if (static_cast<int64_t>(in_flight.load()) * looper->period >= kCatchUpBacklogMs) {
          looper->next = now + looper->period;
          break;
        }
        in_flight.fetch_add(1);
        if (looper->queue->PostTask(looper->task) != kCoreOk) in_flight.fetch_sub(1);
        looper->next += looper->period;
      }
    }
  }
}

void TaskBaseDispatcher::ThreadMain(const std::shared_ptr<std::atomic<bool>>& alive) {
  rtc::NameCurrentThread("task_base_dispatcher");
  while (alive->load()) {
    const int32_t sleep_ms = SleepLengthMs();
    {
      std::unique_lock<std::mutex> wait_lock(signal_->mutex);
      // A Wake that came after the sleep length was computed has left the flag set, so the wait is
      // skipped instead of sleeping on an outdated length.
      if (!signal_->wake.exchange(false) && sleep_ms > 0) {
        signal_->cv.wait_for(wait_lock, std::chrono::milliseconds(sleep_ms),
                             [this, &alive] { return signal_->wake.load() || !alive->load(); });
        signal_->wake.store(false);
      }
    }
    if (!alive->load()) break;
    DispatchDue();
  }
}

}  // namespace avcore
