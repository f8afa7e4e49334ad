#include "core/task_base_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"

namespace avbase {

namespace {
// The worker re-checks `running` at least this often even if a wake-up is lost.
constexpr auto kIdleWait = std::chrono::seconds(1);
}  // namespace

struct TaskBaseFixedThread::State {
  const void* owner = nullptr;  // for log lines only
  std::string name;
  const rtcore::Clock* clock = nullptr;
  std::mutex lock;
  std::condition_variable wakeup;
  std::deque<ThreadTaskInterface*> run_list;
  // The queue taken off the list and being run, so that a removal can wait until it is no
  // longer in the worker's hands.
  ThreadTaskInterface* current = nullptr;
  std::condition_variable current_done;
  bool running = true;
  std::atomic<bool> statistics{false};
  std::atomic<int64_t> busy_us{0};
  std::atomic<int64_t> idle_us{0};
  std::atomic<int32_t> thread_id{0};
  // A standard thread rather than the runtime's joinable-only platform thread: a worker whose
  // owner is released by one of its own tasks cannot join itself and must be let go (detached).
  std::thread worker;

  int64_t Now() const { return clock->NowMicros(); }
  static void Run(State* state);
};

void TaskBaseFixedThread::State::Run(State* s) {
  s->thread_id.store(rtc::CurrentThreadId());
  rtc::NameCurrentThread(s->name.c_str());
  int64_t last_busy_end = s->Now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s->lock);
      if (!s->running) break;
      if (s->run_list.empty()) s->wakeup.wait_for(lock, kIdleWait);
    }
    const bool statistics = s->statistics.load();
    int64_t t = 0;
    if (statistics) {
      t = s->Now();
      s->idle_us.fetch_add(t - last_busy_end);
    }
    for (;;) {
      ThreadTaskInterface* queue = nullptr;
      {
        std::lock_guard<std::mutex> lock(s->lock);
        if (!s->running || s->run_list.empty()) break;
        queue = s->run_list.front();
        s->run_list.pop_front();
        s->current = queue;
      }
      queue->Execute();
      {
        std::lock_guard<std::mutex> lock(s->lock);
        s->current = nullptr;
      }
      s->current_done.notify_all();
    }
    if (statistics) {
      const int64_t end = s->Now();
      s->busy_us.fetch_add(end - t);
      last_busy_end = end;
    }
  }
  RTC_LOG(kLogInfo) << "thread this=" << s->owner << ", name=" << s->name << " is stop compleate.";
}

TaskBaseFixedThread::TaskBaseFixedThread(const std::string& name, const rtcore::Clock* clock)
    : state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->name = name;
  state_->clock = clock ? clock : rtcore::Clock::SystemClock();
  std::shared_ptr<State> state = state_;
  state_->worker = std::thread([state] { State::Run(state.get()); });
  started_ = true;
}

TaskBaseFixedThread::~TaskBaseFixedThread() {
  if (!state_->worker.joinable()) return;
  if (state_->worker.get_id() == std::this_thread::get_id()) {
    {
      std::lock_guard<std::mutex> lock(state_->lock);
      state_->running = false;
      state_->run_list.clear();
    }
    state_->worker.detach();
    return;
  }
  Stop();
}

void TaskBaseFixedThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->running = false;
    state_->run_list.clear();
  }
  state_->wakeup.notify_all();
  const bool on_worker = state_->worker.get_id() == std::this_thread::get_id();
  if (state_->worker.joinable() && !on_worker && started_) {
    RTC_LOG(kLogInfo) << "TaskBaseFixedThread::Stop(). this=" << this << ", name=" << state_->name;
    state_->worker.join();
    return;
  }
  RTC_LOG(kLogError) << "TaskBasePoolThread::PoolThread::Stop() fail. this=" << this
                     << ", name=" << state_->name << ", thread handler="
                     << (state_->worker.joinable() ? static_cast<const void*>(&state_->worker)
                                                   : nullptr)
                     << ", thread_id_=" << state_->thread_id.load()
                     << ", now thread id=" << rtc::CurrentThreadId();
}

int32_t TaskBaseFixedThread::PostTaskQueue(ThreadTaskInterface* queue) {
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (!state_->running) return -1;
    state_->run_list.push_back(queue);
  }
  state_->wakeup.notify_all();
  return 0;
}

int32_t TaskBaseFixedThread::RemoveTaskQueue(ThreadTaskInterface* queue) {
  std::unique_lock<std::mutex> lock(state_->lock);
  auto& list = state_->run_list;
  list.erase(std::remove(list.begin(), list.end(), queue), list.end());
  // The worker may have taken the queue off the list without having entered it yet; the queue
  // could be freed right after this returns, so let that run end first (never on the worker).
  if (state_->worker.get_id() != std::this_thread::get_id()) {
    state_->current_done.wait(lock, [&] { return state_->current != queue; });
  }
  return 0;
}

void TaskBaseFixedThread::EnableStatistics(bool enable) { state_->statistics.store(enable); }

int32_t TaskBaseFixedThread::GetLoadPercent() {
  const int64_t busy = state_->busy_us.exchange(0);
  const int64_t idle = state_->idle_us.exchange(0);
  if (!state_->statistics.load() || busy + idle <= 0) return -1;
  return static_cast<int32_t>(busy * 100 / (busy + idle));
}

void TaskBaseFixedThread::ThreadMain() { State::Run(state_.get()); }

int32_t TaskBaseNoThread::PostTaskQueue(ThreadTaskInterface* queue) {
  if (queue) queue->Execute();
  return 0;
}

}  // namespace avbase
