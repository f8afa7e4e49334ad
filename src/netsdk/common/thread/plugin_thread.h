// A named thread shared by the plugins registered under its name. One FIFO queue serves all of
// them in arrival order; when any asked for it, a timer calls every plugin's OnTime on a fixed
// grid (a late thread runs one overdue tick per wake-up and handles its queue in between).
// Threads are created and shared by name through PluginThreadManager; each plugin using one
// holds a reference. Discardable messages are dropped when the queue is full; the drops are
// counted per thread and plugin in PluginThreadWatcher.
//
// Any thread may post. Plugins are called on the thread without the queue mutex held, so they
// may post to their own thread; OnTime runs under the registration mutex.
#ifndef NETSDK_COMMON_THREAD_PLUGIN_THREAD_H_
#define NETSDK_COMMON_THREAD_PLUGIN_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/platform_thread_types.h"
#include "netsdk/common/thread/plugin_addr.h"

namespace qivnet {

class Msg;

constexpr int kDefaultMsgQueueSize = 2048;

class PluginThread : public avbase::ReferCountInterface {
 public:
  // How a plugin thread calls its plugins.
  class Callback {
   public:
    // Does not take the message: the caller deletes it afterwards.
    virtual void OnProcessMsg(Msg* msg) { (void)msg; }
    virtual void OnTime() {}
    virtual void OnMsgsProcessed() {}

   protected:
    virtual ~Callback() = default;
  };

  // Made as avbase::ReferCountedObject<PluginThread>; the count starts at 0.
  PluginThread(const std::string& name, bool timer, int64_t interval_ms);
  ~PluginThread() override;
  PluginThread(const PluginThread&) = delete;
  PluginThread& operator=(const PluginThread&) = delete;

  void Start();
  bool IsRunning() const { return running_.load() == 1; }
  // True on this thread's loop: where its plugins' OnProcessMsg and OnTime run.
  bool IsCurrent() const;
  void Register(const PluginAddr& addr, Callback* plugin);
  // 0 when queued; -1 for a null message, a negative id, or a discardable message refused by
  // a full queue (deleted). Takes the message in every case.
  int PostMsg(const PluginAddr& dst, Msg* msg);
  // Queues the stop message behind everything queued for the plugin and waits until the
  // thread has let go of it, so the plugin may be destroyed afterwards. The last plugin's stop
  // joins the thread.
  void Stop(const PluginAddr& addr);
  // Queues a wait-processed message; the thread calls the plugin's OnMsgsProcessed on it.
  void ProcessRemainMsgs(const PluginAddr& addr);
  void Flush();
  void Flush(const PluginAddr& addr);
  void ClearMsgAllowedDiscard(const PluginAddr& addr);

  // The timer becomes the OR of both flags; a set timer takes the smaller interval.
  void MergeTimer(bool timer, int64_t interval_ms);
  bool timer_flag() const { return timer_flag_.load(); }
  int64_t timer_interval() const { return timer_interval_.load(); }
  const std::string& name() const { return name_; }
  // Wakes the loop so it rereads the clock (tests that move the fake clock).
  void Wake();

  static void SetMsgQueueSize(int size);
  static int msg_queue_size();

 private:
  static void* ThreadMain(void* self);
  void ChangeRunningState(bool running);
  void OnRun();
  void RunDueTicks(int64_t* wait_ms);
  // Handles the queue until it is empty; true when the last plugin's stop was handled.
  bool ProcessMsg();
  void ProcessDropMsg(const PluginAddr& dst, const Msg* msg);
  Callback* FindPlugin(int id);

  std::atomic<int64_t> timer_interval_;
  std::atomic<bool> timer_flag_;
  const std::string name_;
  pthread_t thread_{};
  std::atomic<rtc::PlatformThreadId> loop_thread_{0};  // the running loop's thread, else 0
  bool joinable_ = false;  // under start_mutex_
  std::mutex start_mutex_;
  std::atomic<int> running_{0};

  std::mutex registration_mutex_;
  std::condition_variable registration_changed_;
  std::map<int, Callback*> registrations_;
  std::atomic<int> registration_count_{0};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::pair<int, Msg*>> queue_;
  bool wake_ = false;

  // Touched by the thread itself only.
  int64_t timer_start_ = 0;
  int64_t tick_count_ = 0;
  const int catch_up_limit_ = 1;

  std::atomic<int64_t> last_drop_log_ms_{0};
};

using PluginThreadRef = avbase::ReferCountedObject<PluginThread>;

// Process-wide map thread name -> thread. Holds no reference: the plugins do. Locked, since two
// engines may start at once.
class PluginThreadManager {
 public:
  // Finds or creates (and starts) the named thread; the caller takes a reference.
  static PluginThreadRef* GetPluginThread(const std::string& name, bool timer, int64_t interval_ms);
  // Forgets a thread that no longer runs; the caller then releases its reference.
  static void ReleasePluginThread(PluginThread* thread);
  // Test control: wakes every plugin thread so due ticks run after the fake clock moved.
  static void WakeAllThreadsForTest();
};

// Per thread and plugin, the messages a full queue dropped.
class PluginThreadWatcher {
 public:
  using CountMap = std::map<std::string, std::map<std::string, uint64_t>>;

  static PluginThreadWatcher& Instance();
  virtual ~PluginThreadWatcher() = default;

  void AddMsgCount(const std::string& thread, const std::string& plugin, uint64_t count);
  // Growth since the last call, for the pairs that grew, of the threads whose name contains
  // `thread_name_part`; other threads' counts stay unread for their own engine.
  CountMap GetMsgCountDelta(const std::string& thread_name_part = "");
  void RemovePlugin(const std::string& thread, const std::string& plugin);

 private:
  PluginThreadWatcher() = default;
  struct Counter {
    uint64_t total = 0;
    uint64_t last_read = 0;
  };
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, Counter>> counts_;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_THREAD_PLUGIN_THREAD_H_
