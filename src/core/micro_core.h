// The hub of one engine's plugin graph: the list of links between plugins, link and unlink
// notifications to both ends, direct data delivery into a plugin, and the message centre.
// Every notification and delivery is posted to the queue of the plugin concerned. The core
// lock is never held while posting, logging a link or calling a plugin.
#ifndef CORE_MICRO_CORE_H_
#define CORE_MICRO_CORE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/msg_center.h"

namespace avcore {

class PluginData;
class PluginInterface;
class PluginLinkConfig;
class PluginLinkInfo;
class PluginMsg;

class MicroCoreHandler {
 public:
  // Starts the process-wide task dispatcher; the destructor stops it again.
  MicroCoreHandler();
  virtual ~MicroCoreHandler();

  MicroCoreHandler(const MicroCoreHandler&) = delete;
  MicroCoreHandler& operator=(const MicroCoreHandler&) = delete;

  int32_t RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // Removes every link of the plugin (by id), notifying both ends, then unregisters it.
  int32_t UnRegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // 0, 0x80000066 (an empty plugin), -1 (an equal link exists).
  int32_t LinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                         const std::shared_ptr<PluginInterface>& destination,
                         const std::shared_ptr<PluginLinkConfig>& config);
  // 0, 0x80000066 (an empty plugin), 0x800003ea (no equal link).
  int32_t UnLinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                           const std::shared_ptr<PluginInterface>& destination,
                           const std::shared_ptr<PluginLinkConfig>& config);
  // Notifies both ends of a link that was already taken off the list.
  void UnlinkPluginByLinkInfo(const std::shared_ptr<PluginLinkInfo>& link);
  int32_t SendData(const std::shared_ptr<PluginInterface>& plugin,
                   const std::shared_ptr<PluginData>& data);
  int32_t SendMsg(int32_t plugin_id, const std::shared_ptr<PluginMsg>& msg);
  int32_t SendExternMsg(const std::shared_ptr<const PluginMsg>& msg);
  void RegisterExternMsgHandler(ExternMsgHandler handler);
  // Drops the message centre and every link (notifying them); messages then fail.
  void ReleaseAll();

  size_t GetLinkCount();

 private:
  // The first stored link equal to the request; call with the lock held.
  std::list<std::shared_ptr<PluginLinkInfo>>::iterator FindLink(
      const std::shared_ptr<PluginInterface>& source,
      const std::shared_ptr<PluginInterface>& destination,
      const std::shared_ptr<PluginLinkConfig>& config);
  std::shared_ptr<MsgCenter> GetMsgCenter();

  std::mutex lock_;
  std::shared_ptr<MsgCenter> msg_center_;
  std::list<std::shared_ptr<PluginLinkInfo>> links_;
};

}  // namespace avcore

#endif  // CORE_MICRO_CORE_H_
