// The base of every media plugin. A plugin owns a serial task queue named after it ("Abc7_tid"
// for prefix Abc and id 7), registers with its micro core so that messages can address it by
// id, and receives data, messages and link changes only on that queue, one at a time.
// Init and UnInit run on the caller's thread (the engine's queue); UnInit must come before the
// last reference goes, as the destructor does not stop the queue.
#ifndef CORE_PLUGIN_INTERFACE_H_
#define CORE_PLUGIN_INTERFACE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/plugin_data.h"

namespace rtc {
class Location;
}  // namespace rtc

namespace avcore {

class MicroCoreHandler;
class PluginLinkInfo;
class SerialTaskQueue;
class TaskQueueMonitor;

// Thread modes of a plugin's queue: a thread of its own (every plugin of the engine), or none
// (data and tasks run on the sender's thread; for tests and inline sinks). Other modes are
// refused at construction.
constexpr int32_t kPluginThreadModeFixed = 1;
constexpr int32_t kPluginThreadModeNoThread = 2;

class PluginInterface : public std::enable_shared_from_this<PluginInterface> {
 public:
  PluginInterface(MicroCoreHandler* core, int32_t id, const std::string& name_prefix,
                  const std::string& tag, std::shared_ptr<TaskQueueMonitor> monitor,
                  int32_t queue_mode);
  virtual ~PluginInterface();

  PluginInterface(const PluginInterface&) = delete;
  PluginInterface& operator=(const PluginInterface&) = delete;

  // Data path; `link` is empty when the data was sent straight to the plugin.
  virtual int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                              const std::shared_ptr<PluginLinkInfo>& link);
  virtual int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg);
  virtual std::shared_ptr<void> QueryHandle();
  // Link changes, on this plugin's queue: as the source, then as the destination of a link.
  virtual int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) = 0;
  virtual int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) = 0;
  virtual int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>& link) = 0;
  virtual int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) = 0;
  // Registers with the core; returns the registration result.
  virtual int32_t Init();
  // Leaves the core (every link of the plugin is removed) and stops the queue.
  virtual int32_t UnInit();

  const std::shared_ptr<SerialTaskQueue>& GetTaskQueue() const { return task_queue_; }
  // address_name_id, printed by the link logs.
  std::string GetDescription() const;

  MicroCoreHandler* core() const { return core_; }
  int32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& tag() const { return tag_; }
  bool initialised() const { return initialised_; }
  bool uninitialised() const { return uninitialised_; }

 private:
  MicroCoreHandler* core_;
  std::string name_;
  std::string tag_;
  int32_t id_;
  std::shared_ptr<SerialTaskQueue> task_queue_;
  int32_t queue_mode_;
  bool initialised_ = false;
  bool uninitialised_ = false;
};

// Optional configuration of a link.
class PluginLinkConfig {
 public:
  virtual ~PluginLinkConfig() = default;
  virtual bool IsSame(const std::shared_ptr<PluginLinkConfig>& other) = 0;
  virtual std::string ToString() = 0;
};

// One source-to-destination link, made by the micro core and handed to both ends. It refers
// to the plugins weakly, so it keeps neither alive.
class PluginLinkInfo : public std::enable_shared_from_this<PluginLinkInfo> {
 public:
  PluginLinkInfo(const std::shared_ptr<PluginInterface>& source,
                 const std::shared_ptr<PluginInterface>& destination,
                 std::shared_ptr<PluginLinkConfig> config);
  virtual ~PluginLinkInfo() = default;

  // Delivers one item from the source to the destination's queue: 0, 0x80000066 (empty data),
  // 0x800003e9 (an end is gone or the destination's queue is stopped), -1 (dropped at the cap).
  int32_t SendData(const std::shared_ptr<PluginData>& data);

  std::shared_ptr<PluginInterface> GetSource() const { return source_.lock(); }
  std::shared_ptr<PluginInterface> GetDestination() const { return destination_.lock(); }
  const std::shared_ptr<PluginLinkConfig>& GetConfig() const { return config_; }

 private:
  std::weak_ptr<PluginInterface> destination_;
  std::weak_ptr<PluginInterface> source_;
  std::shared_ptr<PluginLinkConfig> config_;
};

// Hands `data` to `destination` on its data lane (`link` empty for direct delivery), or runs
// it at once on the caller when the destination's queue has no thread; counted in the
// destination's monitor either way. 0, 0x800003e9 (the queue is stopped) or the post result.
int32_t DeliverPluginData(const rtc::Location& location,
                          const std::shared_ptr<PluginInterface>& destination,
                          const std::shared_ptr<PluginData>& data,
                          const std::shared_ptr<PluginLinkInfo>& link);

}  // namespace avcore

#endif  // CORE_PLUGIN_INTERFACE_H_
