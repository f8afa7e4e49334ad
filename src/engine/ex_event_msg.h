// The event messages that travel from plugins (and the engine itself) to the engine's
// external message handler. Always held through a shared pointer.
#ifndef ENGINE_EX_EVENT_MSG_H_
#define ENGINE_EX_EVENT_MSG_H_

#include <cstdint>
#include <string>

#include "core/plugin_data.h"

namespace avcore {

constexpr int32_t kPluginMsgEvent = 9;
constexpr int32_t kPluginMsgExEvent = 10;

class EventMsg : public PluginMsg {
 public:
  explicit EventMsg(uint64_t event_id) : PluginMsg(kPluginMsgEvent), id(event_id) {}

  uint64_t id;  // the 32-bit event code, stored unsigned
};

class ExEventMsg : public EventMsg {
 public:
  ExEventMsg(uint64_t event_id, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5,
             int64_t v6, const std::string& t1, const std::string& t2);

  int32_t value1;
  int32_t value2;
  int32_t value3;
  int32_t value4;
  int32_t value5;
  int64_t value6;
  std::string text1;
  std::string text2;
};

}  // namespace avcore

#endif  // ENGINE_EX_EVENT_MSG_H_
