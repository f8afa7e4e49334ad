/*
 * Carries a plugin through its life and moves its messages. Init ties the plugin to a shared,
 * named thread, or to none for the synchronous type, and Uninit unties it. Outgoing messages pass
 * the two sending switches and then go to the Dispatcher; incoming ones are handled on the spot or
 * queued on the thread. Init has to come before posting to the plugin, since one that has neither
 * a thread nor the synchronous type deletes what it is given. WaitMsgsProcessed and
 * OnMsgsProcessed form a handshake between a waiting caller and the loop, guarded by mutex_.
 */
#include "netsdk/common/thread/plugin.h"

#include <sstream>

#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/thread/dispatcher.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "plugin.cc";

}  // namespace

void SetPluginName(PluginAddr* addr, const std::string& prefix) {
  if (addr == nullptr) return;
  std::ostringstream text;
  text << prefix << static_cast<const void*>(addr);
  addr->name = text.str();
}

Plugin::~Plugin() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "destroy base plugin=%p, name=%s",
             static_cast<void*>(this), addr_.name.c_str());
  // A derived class whose handlers use its own members has to unregister in its own destructor: by
  // now those members are gone, while the loop could still deliver.
  if (state_.load() == 1) Uninit();
  if (thread_ != nullptr) {
    // The registry keeps a plain pointer, so it has to forget a stopped thread before Release can
    // delete it.
    PluginThreadManager::ReleasePluginThread(thread_);
    thread_->Release();
    thread_ = nullptr;
  }
}

int Plugin::Init(int type, const std::string& thread_name, int interval_ms) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "plugin[%s] init, type=%d, prev state=%d, thread name=%s", addr_.name.c_str(), type,
             state_.load(), thread_name.c_str());
  type_ = type;
  if (type != kPluginTypeSync) {
    PluginThreadRef* thread =
        PluginThreadManager::GetPluginThread(thread_name, type == kPluginTypeThreaded, interval_ms);
    // The new reference is taken before the old one is dropped, so a second Init on the same
    // thread cannot delete it in between.
    thread->AddRef();
    if (thread_ != nullptr) thread_->Release();
    thread_ = thread;
    thread_->Register(addr_, this);
  }
  state_ = 1;
  return 0;
}

void Plugin::Uninit() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "plugin[%s] uninit, type=%d, state=%d",
             addr_.name.c_str(), type_, state_.load());
  // The state check makes a repeated call leave the thread alone, so its registration count is not
  // lowered twice.
  if (state_.load() == 1 && type_ != kPluginTypeSync && thread_ != nullptr) thread_->Stop(addr_);
  state_ = 0;
}

void Plugin::SetSinkAddr(const PluginAddr& addr) {
  sink_addr_ = addr;
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "this plug=%s, sink plug=%s", addr_.name.c_str(),
             addr.name.c_str());
}

void Plugin::SetEventAddr(const PluginAddr& addr) {
  event_addr_ = addr;
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "this plug=%s, event plug=%s", addr_.name.c_str(),
             addr.name.c_str());
}

int Plugin::PostMsg(Msg* msg) {
  if (msg == nullptr) return -1;
  if (type_ == kPluginTypeSync) {
    OnProcessMsg(msg);
    delete msg;
    return 0;
  }
  if (thread_ == nullptr) {
    delete msg;
    return 0;
  }
  // A full queue drops discardable messages; the sender is not told.
  thread_->PostMsg(addr_, msg);
  return 0;
}

int Plugin::PostMsgTo(Msg* msg, const PluginAddr& dst) {
  if (!CheckMsgPostEnable(msg)) return -1;
  return Dispatcher::Instance().PostMsg(msg, addr_, dst);
}

int Plugin::SendMsg(Msg* msg, bool to_event) {
  return PostMsgTo(msg, to_event ? event_addr_ : sink_addr_);
}

bool Plugin::CheckMsgPostEnable(Msg* msg) {
  if (msg == nullptr) return false;
  // Control messages pass before either switch is looked at, so a closed plugin can still send
  // them.
  if (IsControlMsgId(msg->id)) return true;
  if (!post_enable_.load()) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "post msg fail, enable=%d, msg id=%d", 0, msg->id);
    delete msg;
    return false;
  }
  if (!media_post_enable_.load() && msg->discardable) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "post media msg fail, media enable=%d, msg id=%d",
               0, msg->id);
    delete msg;
    return false;
  }
  return true;
}

void Plugin::SetMessagePostEnable(bool enable) {
  post_enable_ = enable;
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "plugin [%s] set message post enable %d",
             addr_.name.c_str(), enable ? 1 : 0);
}

void Plugin::SetMediaMessagePostEnable(bool enable) {
  media_post_enable_ = enable;
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "plugin [%s] set media message post enable %d",
             addr_.name.c_str(), enable ? 1 : 0);
}

void Plugin::WaitMsgsProcessed() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "plugin[%s] process remained msgs, type=%d, state=%d", addr_.name.c_str(), type_,
             state_.load());
  {
    // Cleared before the marker is queued; cleared afterwards, it could wipe out the loop's answer
    // and the wait below would not end. Called on the plugin's own loop, this would block the very
    // thread that has to answer.
    std::lock_guard<std::mutex> lock(mutex_);
    processed_ = false;
  }
  // Nothing would ever set the flag on a plugin without a thread: return at once.
  if (state_.load() != 1 || type_ == kPluginTypeSync || thread_ == nullptr) return;
  thread_->ProcessRemainMsgs(addr_);
  std::unique_lock<std::mutex> lock(mutex_);
  processed_cv_.wait(lock, [this] { return processed_; });
}

void Plugin::OnMsgsProcessed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    processed_ = true;
  }
  processed_cv_.notify_all();
}

void Plugin::Flush() {
  if (thread_ != nullptr) thread_->Flush(addr_);
}

void Plugin::ClearMsgAllowedDiscard() {
  if (thread_ != nullptr) thread_->ClearMsgAllowedDiscard(addr_);
}

}  // namespace qivnet
