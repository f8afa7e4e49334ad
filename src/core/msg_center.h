// Maps plugin ids to plugins, delivers messages to a plugin's queue (command lane, in posting
// order) and holds the one external handler through which plugins report events to the engine.
#ifndef CORE_MSG_CENTER_H_
#define CORE_MSG_CENTER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace avcore {

class PluginInterface;
class PluginMsg;

using ExternMsgHandler = std::function<int32_t(const std::shared_ptr<const PluginMsg>&)>;

class MsgCenter {
 public:
  MsgCenter() = default;
  virtual ~MsgCenter();

  int32_t RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  int32_t UnRegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // 0 without doing anything when no plugin has the id; else the post result.
  int32_t SendMsg(int32_t plugin_id, const std::shared_ptr<PluginMsg>& msg);
  // Runs the external handler on the calling thread; 0 when none is installed.
  int32_t SendExternMsg(const std::shared_ptr<const PluginMsg>& msg);
  void RegisterExternMsgHandler(ExternMsgHandler handler);
  void Clear();

 private:
  std::mutex lock_;
  // Replaced while plugin threads may be calling it, so it is copied under the lock.
  std::shared_ptr<const ExternMsgHandler> extern_handler_;
  std::map<int32_t, std::shared_ptr<PluginInterface>> plugins_;
};

}  // namespace avcore

#endif  // CORE_MSG_CENTER_H_
