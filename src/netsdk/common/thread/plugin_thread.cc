/*
 * Runs the named loops that plugins share, each with one message queue and one timer. Posters
 * append under queue_mutex_; the loop takes turns between RunDueTicks and ProcessMsg, which hands
 * each message to the callback registered under its id. Waiting and stopping travel through the
 * same queue as marker messages, so they take effect after what was queued before them. The
 * manager maps names to threads and restarts a stopped one, while the watcher counts dropped
 * messages by thread and plugin. Callbacks run with queue_mutex_ free, so they may post to their
 * own thread.
 */
#include "netsdk/common/thread/plugin_thread.h"

#include <chrono>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_logger.h"
#include "platform/system/thread_identity.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "plugin_thread.cc";
// Least time between two drop lines of one thread: a drop 5000 ms after the last line stays
// silent, one after 5001 ms is logged.
constexpr int64_t kDropLogIntervalMs = 5001;

std::atomic<int> g_msg_queue_size{kDefaultMsgQueueSize};

// Maps a name to its thread by plain pointer and holds no reference, so an entry has to be erased
// before its thread is deleted.
struct ThreadRegistry {
  std::mutex mutex;
  std::map<std::string, PluginThread*> threads;
};

ThreadRegistry& Registry() {
  static ThreadRegistry* registry = new ThreadRegistry();
  return *registry;
}

}  // namespace

PluginThread::PluginThread(const std::string& name, bool timer, int64_t interval_ms)
    : timer_interval_(interval_ms), timer_flag_(timer), name_(name) {}

PluginThread::~PluginThread() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "destroy plug thread, name=%s, msg_queue_size=%d",
             name_.c_str(), g_msg_queue_size.load());
  // The join below cannot wait for the loop it runs on, which would go on over a freed object:
  // the last reference is dropped by a plugin's owner, never on the loop itself.
  RTC_DCHECK(!IsCurrent()) << "a plugin thread is destroyed on its own loop";
  std::unique_lock<std::mutex> lock(start_mutex_);
  // A thread still running here would touch a freed object: join it first.
  if (joinable_) {
    lock.unlock();
    // The join sends no stop of its own: the loop ends only when a stop marker has removed the
    // last registration.
    pthread_join(thread_, nullptr);
  }
  Flush();
}

void PluginThread::SetMsgQueueSize(int size) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "msg queue size: last=%d, now=%d",
             g_msg_queue_size.load(), size);
  g_msg_queue_size = size;
}

int PluginThread::msg_queue_size() { return g_msg_queue_size.load(); }

void PluginThread::Start() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "PluginThread start, name=%s", name_.c_str());
  std::lock_guard<std::mutex> lock(start_mutex_);
  // A thread whose loop ended is joined before it is started again.
  if (joinable_) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  // Counted up before the thread exists, so IsRunning already holds when Start returns and the
  // loop's own count down at its end cannot come first.
  ChangeRunningState(true);
  // The grid counts from the start; a thread whose timer is switched on later starts it then.
  timer_start_ = timer_flag_.load() ? QivnetNowMillis() : 0;
  tick_count_ = 0;
  const int result = pthread_create(&thread_, nullptr, &PluginThread::ThreadMain, this);
  RTC_CHECK(result == 0) << "thread constructor failed";
  joinable_ = true;
}

void* PluginThread::ThreadMain(void* self) {
  auto* thread = static_cast<PluginThread*>(self);
  platform::SetCurrentThreadName(thread->name_);
  thread->loop_thread_.store(rtc::CurrentThreadId());
  thread->OnRun();
  thread->loop_thread_.store(0);
  thread->ChangeRunningState(false);
  return nullptr;
}

bool PluginThread::IsCurrent() const {
  const rtc::PlatformThreadId loop = loop_thread_.load();
  return loop != 0 && loop == rtc::CurrentThreadId();
}

void PluginThread::ChangeRunningState(bool running) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "PluginThread state changed, name=%s, state_before=%d, state=%d", name_.c_str(),
             running_.load(), running ? 1 : 0);
  running_ += running ? 1 : -1;
}

// An address without a number is ignored: the default id 0xFFFFFFFF reads as -1. The id is the map
// key, so plugins sharing a thread need different ids.
void PluginThread::Register(const PluginAddr& addr, Callback* plugin) {
  if (plugin == nullptr || addr.signed_id() < 0) return;
  ++registration_count_;
  std::lock_guard<std::mutex> lock(registration_mutex_);
  registrations_.emplace(addr.signed_id(), plugin);
}

// The timer can only be switched on and the interval only shrink. A thread with interval 5 keeps
// it when a timed plugin asks for 50; one with 50 goes down to 15. While the merged flag is off, a
// smaller interval is not taken.
void PluginThread::MergeTimer(bool timer, int64_t interval_ms) {
  const bool merged = timer_flag_.load() || timer;
  timer_flag_ = merged;
  if (merged && interval_ms < timer_interval_.load()) timer_interval_ = interval_ms;
}

// Takes the message whatever the result. A stopped thread accepts posts too; they stay queued
// until a restart, a flush or the destructor.
int PluginThread::PostMsg(const PluginAddr& dst, Msg* msg) {
  if (msg == nullptr) return -1;
  if (dst.signed_id() < 0) {
    delete msg;
    return -1;
  }
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queued = queue_.size();
  }
  // The queue is shared, so one plugin's backlog counts against the others. The comparison is
  // strict: with size 3 a discardable message still goes in at 3 queued and is dropped at 4.
  const int size = g_msg_queue_size.load();
  // A negative size never drops.
  if (!IsControlMsgId(msg->id) && msg->discardable && size >= 0 &&
      queued > static_cast<size_t>(size)) {
    ProcessDropMsg(dst, msg);
    delete msg;
    PluginThreadWatcher::Instance().AddMsgCount(name_, dst.name, 1);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.emplace_back(dst.signed_id(), msg);
  }
  queue_cv_.notify_all();
  return 0;
}

void PluginThread::ProcessDropMsg(const PluginAddr& dst, const Msg* msg) {
  const int64_t now = QivnetNowMillis();
  int64_t last = last_drop_log_ms_.load();
  // 0 means no drop was logged yet, whatever the clock reads.
  if (last != 0 && now - last < kDropLogIntervalMs) return;
  if (!last_drop_log_ms_.compare_exchange_strong(last, now)) return;
  NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
             "drop msgid=%d dst plugin[type:%d, id:%d, name:%s], thread name=%s", msg->id,
             static_cast<int>(dst.type), dst.signed_id(), dst.name.c_str(), name_.c_str());
}

// The marker goes in behind the plugin's earlier messages, so those are handled first. The caller
// that brings the count to 0 joins the loop; the others wait for their own registration to go. On
// the loop itself either wait would block the thread that has to reach the marker, so the call
// returns and the marker is handled later.
void PluginThread::Stop(const PluginAddr& addr) {
  if (addr.signed_id() < 0) return;
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "PluginThread stop, thread_name=%s plug_name=%s",
             name_.c_str(), addr.name.c_str());
  PostMsg(addr, new Msg(kMsgIdThreadStop));
  const bool last = --registration_count_ == 0;
  bool joinable;
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    joinable = joinable_;
  }
  const bool on_own_thread = joinable && pthread_equal(pthread_self(), thread_);
  if (last && joinable && !on_own_thread) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "PluginThread wait for task finished, thread=%s",
               name_.c_str());
    std::lock_guard<std::mutex> lock(start_mutex_);
    pthread_join(thread_, nullptr);
    joinable_ = false;
  } else if (!on_own_thread) {
    // Until the thread handles the stop it may still call the plugin: wait, so the plugin can
    // be destroyed safely once this returns.
    std::unique_lock<std::mutex> lock(registration_mutex_);
    registration_changed_.wait(
        lock, [&] { return registrations_.count(addr.signed_id()) == 0 || !IsRunning(); });
    registrations_.erase(addr.signed_id());
  }
  PluginThreadWatcher::Instance().RemovePlugin(name_, addr.name);
}

void PluginThread::ProcessRemainMsgs(const PluginAddr& addr) {
  if (addr.signed_id() < 0) return;
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "PluginThread wait until msgs processed, thread_name=%s plug_name=%s", name_.c_str(),
             addr.name.c_str());
  PostMsg(addr, new Msg(kMsgIdWaitProcessed));
}

void PluginThread::Flush() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "PluginThread flush all msg, thread=%s",
             name_.c_str());
  std::deque<std::pair<int, Msg*>> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Swapped out so that the messages are destroyed with the lock free; a message may release a
    // packet when it goes.
    dropped.swap(queue_);
  }
  for (auto& entry : dropped) delete entry.second;
}

void PluginThread::Flush(const PluginAddr& addr) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "PluginThread flush plugin msg list, thread=%s, plugin=%s", name_.c_str(),
             addr.name.c_str());
  std::vector<Msg*> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    std::deque<std::pair<int, Msg*>> kept;
    for (auto& entry : queue_) {
      if (entry.first == addr.signed_id()) {
        dropped.push_back(entry.second);
      } else {
        kept.push_back(entry);
      }
    }
    queue_.swap(kept);
  }
  for (Msg* msg : dropped) delete msg;
}

void PluginThread::ClearMsgAllowedDiscard(const PluginAddr& addr) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "PluginThread clear plugin msg allowed discard, thread=%s, plugin=%s", name_.c_str(),
             addr.name.c_str());
  std::vector<Msg*> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    std::deque<std::pair<int, Msg*>> kept;
    for (auto& entry : queue_) {
      if (entry.first == addr.signed_id() && entry.second->discardable) {
        dropped.push_back(entry.second);
      } else {
        kept.push_back(entry);
      }
    }
    queue_.swap(kept);
  }
  for (Msg* msg : dropped) delete msg;
}

void PluginThread::Wake() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Set under the lock, so it cannot fall between the loop's check of the flag and its sleep and
    // be missed.
    wake_ = true;
  }
  queue_cv_.notify_all();
}

// Null for an id that is not registered; ProcessMsg then deletes the message unhandled. The
// pointer is used after the lock is free, which relies on Stop holding its caller until the loop
// has dropped the registration or ended.
PluginThread::Callback* PluginThread::FindPlugin(int id) {
  std::lock_guard<std::mutex> lock(registration_mutex_);
  auto it = registrations_.find(id);
  return it == registrations_.end() ? nullptr : it->second;
}

// Returns false when the queue is empty and true when a stop marker leaves no registrations, which
// ends the loop. The lock covers just the pop, so a handler can post; what it posts here is
// handled in the same pass, before further ticks.
bool PluginThread::ProcessMsg() {
  RTC_DCHECK_RUN_ON(this);
  for (;;) {
    std::pair<int, Msg*> entry;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) return false;
      entry = queue_.front();
      queue_.pop_front();
    }
    Msg* msg = entry.second;
    const int id = entry.first;
    if (msg->id == kMsgIdWaitProcessed) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "plugin[%d] wait msg processed, thread=%s", id,
                 name_.c_str());
      delete msg;
      if (Callback* plugin = FindPlugin(id)) plugin->OnMsgsProcessed();
    } else if (msg->id == kMsgIdThreadStop) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "plugin[%d] stop msg thread, thread=%s", id,
                 name_.c_str());
      bool none_left;
      {
        std::lock_guard<std::mutex> lock(registration_mutex_);
        registrations_.erase(id);
        none_left = registrations_.empty();
      }
      registration_changed_.notify_all();
      delete msg;
      if (none_left) return true;
    } else {
      if (Callback* plugin = FindPlugin(id)) plugin->OnProcessMsg(msg);
      delete msg;
    }
  }
}

// Tick n is due at timer_start_ + n * interval, so a late tick does not shift the following ones.
// With start 1000, interval 15 and now 1100, the first wait is 1015 - 1100 = -85; after six ticks
// it is 1105 - 1100 = 5. If the limit ends the loop early, the wait is not positive and OnRun
// comes back without sleeping.
void PluginThread::RunDueTicks(int64_t* wait_ms) {
  RTC_DCHECK_RUN_ON(this);
  const int64_t now = QivnetNowMillis();
  if (timer_start_ == 0) timer_start_ = now;
  const int64_t interval = timer_interval_.load();
  int64_t wait = timer_start_ + (tick_count_ + 1) * interval - now;
  int ran = 0;
  while (wait <= 0 && ran < catch_up_limit_) {
    {
      // Keeps the map fixed while OnTime runs. Register takes the same mutex, so an OnTime that
      // registers a plugin on this thread would block forever.
      std::lock_guard<std::mutex> lock(registration_mutex_);
      for (auto& registration : registrations_) registration.second->OnTime();
    }
    ++tick_count_;
    ++ran;
    wait = timer_start_ + (tick_count_ + 1) * interval - QivnetNowMillis();
  }
  *wait_ms = wait;
}

void PluginThread::OnRun() {
  bool ended = ProcessMsg();
  while (!ended) {
    // Locked late because the ticks run first, and an OnTime that posts to this thread needs
    // queue_mutex_.
    std::unique_lock<std::mutex> lock(queue_mutex_, std::defer_lock);
    if (!timer_flag_.load()) {
      lock.lock();
      queue_cv_.wait(lock, [this] { return !queue_.empty() || wake_; });
    } else {
      int64_t wait_ms = 0;
      RunDueTicks(&wait_ms);
      lock.lock();
      if (wait_ms > 0) {
        queue_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                           [this] { return !queue_.empty() || wake_; });
      }
    }
    // Cleared while the lock is held, so a Wake that comes later stays set for the next pass.
    wake_ = false;
    lock.unlock();
    ended = ProcessMsg();
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "PluginThread task finished, thread=%s",
             name_.c_str());
}

// The registry lock spans lookup, creation and start, so callers asking for one name at once get
// the same thread. No reference is added; the caller takes its own.
PluginThreadRef* PluginThreadManager::GetPluginThread(const std::string& name, bool timer,
                                                      int64_t interval_ms) {
  ThreadRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.threads.find(name);
  if (it == registry.threads.end()) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "GetPluginThread, Created new thread, name=%s",
               name.c_str());
    auto* thread = new PluginThreadRef(name, timer, interval_ms);
    thread->Start();
    registry.threads.emplace(name, thread);
    return thread;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "GetPluginThread, thread has Created, name=%s",
             name.c_str());
  auto* thread = static_cast<PluginThreadRef*>(it->second);
  // Merged before a restart, so that Start sees the timer flag and begins the grid there.
  thread->MergeTimer(timer, interval_ms);
  if (!thread->IsRunning()) thread->Start();
  return thread;
}

void PluginThreadManager::ReleasePluginThread(PluginThread* thread) {
  if (thread == nullptr) return;
  ThreadRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.threads.find(thread->name());
  // A running thread may still serve other plugins and stays listed. The pointer is compared
  // because the name may by now belong to another thread.
  if (it != registry.threads.end() && it->second == thread && !thread->IsRunning()) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "ReleasePluginThread, release thread, name=%s",
               thread->name().c_str());
    registry.threads.erase(it);
  }
}

void PluginThreadManager::WakeAllThreadsForTest() {
  ThreadRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto& entry : registry.threads) entry.second->Wake();
}

PluginThreadWatcher& PluginThreadWatcher::Instance() {
  static PluginThreadWatcher* watcher = new PluginThreadWatcher();
  return *watcher;
}

void PluginThreadWatcher::AddMsgCount(const std::string& thread, const std::string& plugin,
                                      uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_[thread][plugin].total += count;
}

PluginThreadWatcher::CountMap PluginThreadWatcher::GetMsgCountDelta(
    const std::string& thread_name_part) {
  std::lock_guard<std::mutex> lock(mutex_);
  CountMap delta;
  for (auto& thread : counts_) {
    // Any part of the name matches: t_share also selects t_share2.
    if (thread.first.find(thread_name_part) == std::string::npos) continue;
    for (auto& plugin : thread.second) {
      Counter& counter = plugin.second;
      const uint64_t last = counter.last_read;
      // Moves the mark, so the next read returns only newer drops and two readers split the
      // counts: total 5 with last 3 gives 2, then nothing.
      counter.last_read = counter.total;
      if (counter.total > last) delta[thread.first][plugin.first] = counter.total - last;
    }
  }
  return delta;
}

void PluginThreadWatcher::RemovePlugin(const std::string& thread, const std::string& plugin) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(thread);
  if (it == counts_.end()) return;
  it->second.erase(plugin);
  if (it->second.empty()) counts_.erase(it);
}

}  // namespace qivnet
