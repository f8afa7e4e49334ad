// Base of the network kit's message-driven plugins. A plugin is known to the others only by
// its address and talks to them only by posting messages through the Dispatcher. A synchronous
// plugin (type 2) handles each message on the poster's thread inside PostMsg; every other type
// lives on a shared, named PluginThread, which queues the message and later calls OnProcessMsg
// there. Type 1 also asks that thread for the OnTime timer.
//
// Lifecycle: construct and name (SetPluginName), RegPlugin (id, Init, thread), wire, use,
// UnregPlugin (Uninit: stops this plugin's part of the thread), destroy.
#ifndef NETSDK_COMMON_THREAD_PLUGIN_H_
#define NETSDK_COMMON_THREAD_PLUGIN_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "netsdk/common/thread/plugin_addr.h"
#include "netsdk/common/thread/plugin_thread.h"

namespace qivnet {

class Msg;

constexpr int kPluginTypeThreaded = 1;
constexpr int kPluginTypeSync = 2;

class Plugin : public PluginThread::Callback {
 public:
  Plugin() = default;
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Delivery from the dispatcher; takes the message. -1 only for a null message.
  virtual int PostMsg(Msg* msg);

  // Called by the dispatcher's RegPlugin / UnregPlugin only.
  int Init(int type, const std::string& thread_name, int interval_ms);
  void Uninit();

  const PluginAddr& GetAddr() const { return addr_; }
  PluginAddr* mutable_addr() { return &addr_; }
  void SetSinkAddr(const PluginAddr& addr);
  void SetEventAddr(const PluginAddr& addr);
  const PluginAddr& sink_addr() const { return sink_addr_; }
  const PluginAddr& event_addr() const { return event_addr_; }

  // Sends through the gate and the dispatcher; takes the message. -1 when refused.
  int PostMsgTo(Msg* msg, const PluginAddr& dst);
  // To the event address when `to_event` is set, else to the sink address.
  int SendMsg(Msg* msg, bool to_event);
  // The sending gate: deletes and refuses what may not pass.
  bool CheckMsgPostEnable(Msg* msg);
  void SetMessagePostEnable(bool enable);
  void SetMediaMessagePostEnable(bool enable);

  // Returns once every message queued for this plugin before the call has been handled
  // (at once for a synchronous or uninitialised plugin).
  void WaitMsgsProcessed();
  void OnMsgsProcessed() override;
  // Deletes this plugin's queued messages, all or only the discardable ones.
  void Flush();
  void ClearMsgAllowedDiscard();

  int state() const { return state_.load(); }
  int type() const { return type_; }
  PluginThread* plugin_thread() const { return thread_; }

 private:
  PluginAddr addr_;
  PluginAddr event_addr_;
  PluginAddr sink_addr_;
  std::atomic<int> state_{0};
  // Switched by the engine while other threads send.
  std::atomic<bool> post_enable_{true};
  std::atomic<bool> media_post_enable_{true};
  PluginThreadRef* thread_ = nullptr;
  int type_ = 0;
  std::mutex mutex_;
  std::condition_variable processed_cv_;
  bool processed_ = false;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_THREAD_PLUGIN_H_
