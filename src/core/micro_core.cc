/*
 * Keeps the list of links between plugins and turns each change to it into tasks on the queues of
 * the plugins at both ends. A link request searches and edits the list in one hold of the lock,
 * and posts its notifications after letting go. Messages take another path: they are passed to the
 * message centre, which is fetched through GetMsgCenter for each call. ReleaseAll empties both the
 * list and the centre pointer, so the message calls have to cope with finding no centre.
 */
#include "core/micro_core.h"

#include <utility>

#include "common/rtcore/rtc_base/logging.h"
#include "core/core_errors.h"
#include "core/core_location.h"
#include "core/core_task.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"
#include "core/task_base_dispatcher.h"

namespace avcore {

namespace {

constexpr char kMicroCoreRevision[] = "morvo-core-1.0";

// Posts a link notification, which holds the plugin and the link until it has run.
void PostLinkTask(const rtc::Location& location, const std::shared_ptr<PluginInterface>& plugin,
                  const std::shared_ptr<PluginLinkInfo>& link,
                  int32_t (PluginInterface::*operation)(const std::shared_ptr<PluginLinkInfo>&)) {
  // `operation` picks one of the plugin's four link callbacks, so this helper serves link and
  // unlink at either end. The callback's return value is discarded.
  std::shared_ptr<CoreTask> task = CoreTask::create(
      location, "link", kTaskLink, [plugin, link, operation] { ((*plugin).*operation)(link); });
  // The result of posting is not passed back, so kCoreOk from a link request says that the list
  // changed, not that the notification ran.
  plugin->GetTaskQueue()->PostTask(std::move(task));
}

void LogLinkRequest(const char* verb, const std::shared_ptr<PluginInterface>& source,
                    const std::shared_ptr<PluginInterface>& destination,
                    const std::shared_ptr<PluginLinkConfig>& config) {
  // An empty configuration is logged as one space, giving "link conf=[ ]".
  RTC_LOG(kLogInfo) << verb << " plugin: source=" << source->GetDescription()
                    << ", dest=" << destination->GetDescription() << ", link conf=["
                    << (config ? config->ToString() : std::string(" ")) << "]";
}

}  // namespace

MicroCoreHandler::MicroCoreHandler() : msg_center_(std::make_shared<MsgCenter>()) {
  RTC_LOG(kLogInfo) << "micro core git version=" << kMicroCoreRevision;
  TaskBaseDispatcher::Instance()->Start();
}

MicroCoreHandler::~MicroCoreHandler() { TaskBaseDispatcher::Instance()->Stop(); }

// Returns a counted copy, which keeps the centre alive for the caller even if ReleaseAll drops it
// meanwhile. The result is empty after ReleaseAll, so test it before use.
std::shared_ptr<MsgCenter> MicroCoreHandler::GetMsgCenter() {
  std::lock_guard<std::mutex> lock(lock_);
  return msg_center_;
}

int32_t MicroCoreHandler::RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kErrCoreEmptyPointer;
  if (std::shared_ptr<MsgCenter> center = GetMsgCenter()) center->RegisterPlugin(plugin);
  return kCoreOk;
}

int32_t MicroCoreHandler::UnRegisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kErrCoreEmptyPointer;
  const int32_t id = plugin->id();
  std::list<std::shared_ptr<PluginLinkInfo>> removed;
  std::shared_ptr<MsgCenter> center;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = links_.begin(); it != links_.end();) {
      // Taken before the splice, which moves the node into `removed`; stepping on from `it`
      // afterwards would walk the wrong list.
      auto next = std::next(it);
      // Either end may come back empty, so each is tested before its id is read.
      std::shared_ptr<PluginInterface> source = (*it)->GetSource();
      std::shared_ptr<PluginInterface> destination = (*it)->GetDestination();
      // Ids are compared, not pointers, so links of another plugin object with the same id go too.
      if ((source && source->id() == id) || (destination && destination->id() == id)) {
        removed.splice(removed.end(), links_, it);
      }
      it = next;
    }
    center = msg_center_;
  }
  // Works on the private list with the lock released, since posting calls into the plugins.
  for (const auto& link : removed) UnlinkPluginByLinkInfo(link);
  if (center) center->UnRegisterPlugin(plugin);
  return kCoreOk;
}

std::list<std::shared_ptr<PluginLinkInfo>>::iterator MicroCoreHandler::FindLink(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    const std::shared_ptr<PluginLinkConfig>& config) {
  // Linear search by the ids of both ends, then by configuration. A stored link with an end that
  // is gone matches no request.
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    std::shared_ptr<PluginInterface> stored_destination = (*it)->GetDestination();
    std::shared_ptr<PluginInterface> stored_source = (*it)->GetSource();
    if (!stored_destination || stored_destination->id() != destination->id()) continue;
    if (!stored_source || stored_source->id() != source->id()) continue;
    const std::shared_ptr<PluginLinkConfig>& stored_config = (*it)->GetConfig();
    // The same object matches, and so do two empty configurations. An empty one and a set one stay
    // different, so a pair of plugins can have both links at once.
    if (stored_config == config) return it;
    // IsSame runs with the lock held, and the mutex is not recursive, so an implementation must
    // not call back into the core.
    if (stored_config && config && stored_config->IsSame(config)) return it;
  }
  return links_.end();
}

int32_t MicroCoreHandler::LinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                                         const std::shared_ptr<PluginInterface>& destination,
                                         const std::shared_ptr<PluginLinkConfig>& config) {
  if (!source || !destination) return kErrCoreEmptyPointer;
  LogLinkRequest("link", source, destination, config);
  std::shared_ptr<PluginLinkInfo> link;
  {
    // Look-up and insertion in one hold, so two racing requests cannot both make the link.
    std::lock_guard<std::mutex> lock(lock_);
    if (FindLink(source, destination, config) == links_.end()) {
      link = std::make_shared<PluginLinkInfo>(source, destination, config);
      links_.push_back(link);
    }
  }
  // Still empty when the search found an equal link; nothing was added then, and neither plugin is
  // notified.
  if (!link) {
    RTC_LOG(kLogError) << "MicroCoreHandler::LinkSourceDest, link is already exist, srcid="
                       << source->id() << ", dstid=" << destination->id();
    return kErrCoreRefused;
  }
  // The destination is posted first. When the two plugins have separate queues this fixes the
  // order of posting only, not which callback runs first.
  PostLinkTask(CORE_LOCATION("LinkSourceDest"), destination, link,
               &PluginInterface::DestLinkProcess);
  PostLinkTask(CORE_LOCATION("LinkSourceDest"), source, link, &PluginInterface::LinkProcess);
  return kCoreOk;
}

int32_t MicroCoreHandler::UnLinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                                           const std::shared_ptr<PluginInterface>& destination,
                                           const std::shared_ptr<PluginLinkConfig>& config) {
  if (!source || !destination) return kErrCoreEmptyPointer;
  LogLinkRequest("unlink", source, destination, config);
  std::shared_ptr<PluginLinkInfo> link;
  {
    // Look-up and removal in one hold, so a link is notified as removed only once.
    std::lock_guard<std::mutex> lock(lock_);
    auto it = FindLink(source, destination, config);
    if (it != links_.end()) {
      // This copy keeps the link alive once it is off the list, for the notifications below.
      link = *it;
      links_.remove(link);
    }
  }
  if (!link) {
    RTC_LOG(kLogError) << "MicroCoreHandler::UnLinkSourceDest, link is not exist, srcid="
                       << source->id() << ", dstid=" << destination->id();
    return kErrCoreNotFound;
  }
  // Source first here, the reverse of linking.
  PostLinkTask(CORE_LOCATION("UnLinkSourceDest"), source, link, &PluginInterface::UnlinkProcess);
  PostLinkTask(CORE_LOCATION("UnLinkSourceDest"), destination, link,
               &PluginInterface::DestUnlinkProcess);
  return kCoreOk;
}

void MicroCoreHandler::UnlinkPluginByLinkInfo(const std::shared_ptr<PluginLinkInfo>& link) {
  if (!link) return;
  if (std::shared_ptr<PluginInterface> destination = link->GetDestination()) {
    PostLinkTask(CORE_LOCATION("UnlinkPluginByLinkInfo"), destination, link,
                 &PluginInterface::DestUnlinkProcess);
  }
  if (std::shared_ptr<PluginInterface> source = link->GetSource()) {
    PostLinkTask(CORE_LOCATION("UnlinkPluginByLinkInfo"), source, link,
                 &PluginInterface::UnlinkProcess);
  }
}

int32_t MicroCoreHandler::SendData(const std::shared_ptr<PluginInterface>& plugin,
                                   const std::shared_ptr<PluginData>& data) {
  if (!plugin || !data) return kErrCoreEmptyPointer;
  // The list of links is not consulted: data goes to the given plugin whether or not it is linked.
  return DeliverPluginData(CORE_LOCATION("SendData"), plugin, data, nullptr);
}

int32_t MicroCoreHandler::SendMsg(int32_t plugin_id, const std::shared_ptr<PluginMsg>& msg) {
  // Id 0 is refused, so a plugin with that id could not be sent messages through the core.
  if (plugin_id == 0 || !msg) return kErrCoreEmptyPointer;
  std::shared_ptr<MsgCenter> center = GetMsgCenter();
  if (!center) {
    RTC_LOG(kLogError) << "msg center must registe first";
    return kErrCoreStopped;
  }
  return center->SendMsg(plugin_id, msg);
}

int32_t MicroCoreHandler::SendExternMsg(const std::shared_ptr<const PluginMsg>& msg) {
  std::shared_ptr<MsgCenter> center = GetMsgCenter();
  // With no centre this reports success, whereas SendMsg returns kErrCoreStopped.
  return center ? center->SendExternMsg(msg) : kCoreOk;
}

void MicroCoreHandler::RegisterExternMsgHandler(ExternMsgHandler handler) {
  if (std::shared_ptr<MsgCenter> center = GetMsgCenter()) {
    center->RegisterExternMsgHandler(std::move(handler));
  }
}

void MicroCoreHandler::ReleaseAll() {
  std::shared_ptr<MsgCenter> center;
  std::list<std::shared_ptr<PluginLinkInfo>> links;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Both are taken in one hold, so no other thread sees the centre gone but the links still
    // listed. A second call finds an empty list and notifies nobody.
    center.swap(msg_center_);
    links.swap(links_);
  }
  for (const auto& link : links) UnlinkPluginByLinkInfo(link);
}

size_t MicroCoreHandler::GetLinkCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return links_.size();
}

}  // namespace avcore
