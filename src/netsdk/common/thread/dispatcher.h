// Process-wide registry and router of the network kit's plugins. Never destroyed; does not own
// the plugins (a plugin is unregistered before it is destroyed). Any thread may post; the list
// mutex is never held while a plugin handles or queues a message.
#ifndef NETSDK_COMMON_THREAD_DISPATCHER_H_
#define NETSDK_COMMON_THREAD_DISPATCHER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/common/thread/plugin_addr.h"

namespace qivnet {

class Msg;
class Plugin;

class Dispatcher {
 public:
  static Dispatcher& Instance();

  // Gives a plugin whose id is not positive the next id (the first is 0), lists it and runs
  // its Init. 0, or -1 for a null plugin.
  int RegPlugin(Plugin* plugin, const std::string& thread_name, int type, int interval_ms);
  // Removes the first entry with the plugin's address and runs its Uninit.
  void UnregPlugin(Plugin* plugin);
  // Hands the message to the first plugin whose address matches `dst`; takes the message.
  // The plugin's result, or -1 when nothing matches.
  int PostMsg(Msg* msg, const PluginAddr& src, const PluginAddr& dst);

 private:
  Dispatcher() = default;

  std::mutex mutex_;
  std::vector<Plugin*> plugins_;
  std::atomic<uint32_t> next_id_{0};
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_THREAD_DISPATCHER_H_
