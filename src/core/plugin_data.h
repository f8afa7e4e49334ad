// What flows through the plugin graph: data items along links and control messages to a
// plugin's queue or to the engine. Frames, packets and message records derive from these.
#ifndef CORE_PLUGIN_DATA_H_
#define CORE_PLUGIN_DATA_H_

#include <cstdint>

namespace avcore {

enum PluginDataType : int32_t {
  kPluginDataEncodedAudio = 1,
  kPluginDataRawAudio = 2,
  kPluginDataEncodedVideo = 10,
  kPluginDataRawVideo = 11,
};

// Base of every frame and packet; always held through a shared pointer.
class PluginData {
 public:
  explicit PluginData(int32_t data_type) : type(data_type) {}
  virtual ~PluginData() = default;

  int32_t type;  // a PluginDataType, read directly by receivers
};

// Base of every control message; always held through a shared pointer.
class PluginMsg {
 public:
  explicit PluginMsg(int32_t msg_type) : type(msg_type) {}
  virtual ~PluginMsg() = default;

  int32_t type;  // message type id, read directly by receivers
};

}  // namespace avcore

#endif  // CORE_PLUGIN_DATA_H_
