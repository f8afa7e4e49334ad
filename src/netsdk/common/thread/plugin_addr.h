// Address of a network-kit plugin: plugins know each other only by it.
#ifndef NETSDK_COMMON_THREAD_PLUGIN_ADDR_H_
#define NETSDK_COMMON_THREAD_PLUGIN_ADDR_H_

#include <cstdint>
#include <string>

namespace qivnet {

struct PluginAddr {
  uint32_t type = 0xFFFFFFFFu;
  uint32_t id = 0xFFFFFFFFu;  // assigned by the dispatcher's RegPlugin
  std::string name;

  // Type, id and name all equal; names compare byte by byte.
  bool operator==(const PluginAddr& other) const {
    return type == other.type && id == other.id && name == other.name;
  }
  bool operator!=(const PluginAddr& other) const { return !(*this == other); }
  int32_t signed_id() const { return static_cast<int32_t>(id); }
};

// Names the address `prefix` followed by the record's own location as a stream prints a
// pointer, so every plugin instance has a unique name.
void SetPluginName(PluginAddr* addr, const std::string& prefix);

}  // namespace qivnet

#endif  // NETSDK_COMMON_THREAD_PLUGIN_ADDR_H_
