/*
 * Keeps the list of registered plugins and routes each message to the plugin whose address equals
 * its destination. The list is locked just to change or search it; Init, Uninit and the plugin's
 * own PostMsg run after the lock is released, so they can call back into the dispatcher without
 * deadlocking on the non-recursive mutex.
 */
#include "netsdk/common/thread/dispatcher.h"

#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/thread/plugin.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "dispatcher.cc";

}  // namespace

Dispatcher& Dispatcher::Instance() {
  // Allocated and never deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static Dispatcher* dispatcher = new Dispatcher();
  return *dispatcher;
}

int Dispatcher::RegPlugin(Plugin* plugin, const std::string& thread_name, int type,
                          int interval_ms) {
  if (plugin == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "register service is null");
    return -1;
  }
  // The id is settled before the plugin is listed, because PostMsg and UnregPlugin find entries by
  // address.
  if (plugin->GetAddr().signed_id() <= 0) plugin->mutable_addr()->id = next_id_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plugins_.push_back(plugin);
  }
  plugin->Init(type, thread_name, interval_ms);
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "register plugin=%s",
             plugin->GetAddr().name.c_str());
  return 0;
}

void Dispatcher::UnregPlugin(Plugin* plugin) {
  if (plugin == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "unregister plugin failed, plugin is null.");
    return;
  }
  Plugin* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugins_.empty()) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "unregister plugin by addr[type:%u id:%u] failed, list is empty.",
                 plugin->GetAddr().type, plugin->GetAddr().id);
      return;
    }
    for (auto it = plugins_.begin(); it != plugins_.end(); ++it) {
      if ((*it)->GetAddr() == plugin->GetAddr()) {
        found = *it;
        plugins_.erase(it);
        break;
      }
    }
  }
  // Runs on the entry that was removed; a plugin that wasn't listed gets no Uninit.
  if (found != nullptr) found->Uninit();
}

// Owns the message from the call on: it is deleted here when no plugin matches, otherwise it
// passes to the target.
int Dispatcher::PostMsg(Msg* msg, const PluginAddr& src, const PluginAddr& dst) {
  if (msg == nullptr) return -1;
  Plugin* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugins_.empty()) {
      NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "post msg fail, plug num=%zu, msg id=%d",
                 plugins_.size(), msg->id);
      delete msg;
      return -1;
    }
    for (Plugin* plugin : plugins_) {
      if (plugin->GetAddr() == dst) {
        target = plugin;
        break;
      }
    }
  }
  if (target == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "dispatcher postmsg failed, cannot found service[type:%u, id:%u, name:%s], src "
               "service[type:%u, id:%u, name:%s]",
               dst.type, dst.id, dst.name.c_str(), src.type, src.id, src.name.c_str());
    delete msg;
    return -1;
  }
  // The message belongs to the target from here, so the failure log below reads only the
  // addresses.
  const int result = target->PostMsg(msg);
  if (result != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "dispatcher postmsg failed, destination service[type:%u, id:%u, name:%s], src "
               "service[type:%u, id:%u, name:%s]",
               dst.type, dst.id, dst.name.c_str(), src.type, src.id, src.name.c_str());
  }
  return result;
}

}  // namespace qivnet
