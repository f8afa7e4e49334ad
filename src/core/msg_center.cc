/*
 * Keeps a table from plugin id to plugin behind one mutex and turns a message for an id into a
 * task on that plugin's queue. Messages going the other way are passed to the single installed
 * handler on the caller's thread. The methods take or swap what they need under the lock and do
 * the rest after releasing it, so handlers and plugin destructors run with the lock free and may
 * call back in here.
 */
#include "core/msg_center.h"

#include "common/rtcore/rtc_base/logging.h"
#include "core/core_errors.h"
#include "core/core_location.h"
#include "core/core_task.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"

namespace avcore {

MsgCenter::~MsgCenter() { Clear(); }

int32_t MsgCenter::RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kErrCoreMsgCenterEmptyPointer;
  // Declared outside the locked block so that a replaced plugin, if this was its last reference,
  // is destroyed after the mutex is released.
  std::shared_ptr<PluginInterface> replaced;
  bool is_new = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    std::shared_ptr<PluginInterface>& slot = plugins_[plugin->id()];
    // Must be read before the move below, which leaves the slot empty whether or not the id was
    // taken.
    is_new = !slot;
    replaced = std::move(slot);
    slot = plugin;
  }
  RTC_LOG(kLogInfo) << "msg center register plugin=" << plugin.get() << ", name=" << plugin->name()
                    << ", id =" << plugin->id() << (is_new ? ", New" : ", Replace");
  return kCoreOk;
}

int32_t MsgCenter::UnRegisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kErrCoreMsgCenterEmptyPointer;
  std::shared_ptr<PluginInterface> removed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = plugins_.find(plugin->id());
    if (it != plugins_.end()) {
      removed = std::move(it->second);
      plugins_.erase(it);
    }
  }
  return kCoreOk;
}

int32_t MsgCenter::SendMsg(int32_t plugin_id, const std::shared_ptr<PluginMsg>& msg) {
  if (!msg) return kErrCoreMsgCenterEmptyPointer;
  std::shared_ptr<PluginInterface> plugin;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = plugins_.find(plugin_id);
    if (it == plugins_.end()) return kCoreOk;
    plugin = it->second;
  }
  // The queued task holds the plugin weakly, so a waiting message does not keep it alive: if the
  // plugin is gone when the task runs, the message is dropped silently. The message itself is held
  // strongly until then.
  std::weak_ptr<PluginInterface> weak_plugin = plugin;
  std::shared_ptr<CoreTask> task = CoreTask::create(
      CORE_LOCATION("SendMsg"), "PluginMsgProcess", kTaskMessage, [weak_plugin, msg] {
        if (std::shared_ptr<PluginInterface> target = weak_plugin.lock()) target->MsgProcess(msg);
      });
  return plugin->GetTaskQueue()->PostTask(std::move(task));
}

int32_t MsgCenter::SendExternMsg(const std::shared_ptr<const PluginMsg>& msg) {
  std::shared_ptr<const ExternMsgHandler> handler;
  {
    std::lock_guard<std::mutex> lock(lock_);
    handler = extern_handler_;
  }
  // There are two empty cases: no handler was ever registered, or an empty function was, which
  // would throw if called.
  if (!handler || !*handler) return kCoreOk;
  return (*handler)(msg);
}

void MsgCenter::RegisterExternMsgHandler(ExternMsgHandler handler) {
  // After the swap this holds the old handler, which is released once the lock is free. A
  // SendExternMsg that already took its copy can still be running the old handler after this
  // method returns.
  auto installed = std::make_shared<const ExternMsgHandler>(std::move(handler));
  {
    std::lock_guard<std::mutex> lock(lock_);
    extern_handler_.swap(installed);
  }
  RTC_LOG(kLogInfo) << "msg center register extern msg.handler";
}

void MsgCenter::Clear() {
  // Swapping the table out lets the plugins be released without the lock. The external handler
  // stays installed.
  std::map<int32_t, std::shared_ptr<PluginInterface>> plugins;
  {
    std::lock_guard<std::mutex> lock(lock_);
    plugins.swap(plugins_);
  }
}

}  // namespace avcore
