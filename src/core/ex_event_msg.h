// The event messages that plugins send to the engine's external message handler. Always held
// through a shared pointer.
#ifndef CORE_EX_EVENT_MSG_H_
#define CORE_EX_EVENT_MSG_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "core/plugin_data.h"

namespace avcore {

constexpr int32_t kPluginMsgEvent = 9;
constexpr int32_t kPluginMsgExEvent = 10;
constexpr int32_t kPluginMsgEventNotify = 11;

class EventMsg : public PluginMsg {
 public:
  explicit EventMsg(uint64_t event_id) : PluginMsg(kPluginMsgEvent), id(event_id) {}

  uint64_t id;  // the 32-bit event code, stored unsigned
};

class ExEventMsg : public EventMsg {
 public:
  ExEventMsg(uint64_t event_id, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5,
             int64_t v6, const std::string& t1, const std::string& t2)
      : EventMsg(event_id),
        value1(v1),
        value2(v2),
        value3(v3),
        value4(v4),
        value5(v5),
        value6(v6),
        text1(t1),
        text2(t2) {
    type = kPluginMsgExEvent;
  }

  int32_t value1;
  int32_t value2;
  int32_t value3;
  int32_t value4;
  int32_t value5;
  int64_t value6;
  std::string text1;
  std::string text2;
};

// The order in which event notices are made, process-wide.
inline uint64_t NextEventNotifySequence() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// An event notice: the engine passes the code and both values to the host's event callback.
// `source` is the id of the plugin that raised it (-1 when not given); `sequence` tells the
// order of notices raised on different threads, which may reach their follower out of order.
class EventNotifyReq : public PluginMsg {
 public:
  EventNotifyReq(uint32_t event_code, int32_t v1, int32_t v2, int32_t source_id = -1)
      : PluginMsg(kPluginMsgEventNotify),
        code(event_code),
        value1(v1),
        value2(v2),
        source(source_id),
        sequence(NextEventNotifySequence()) {}

  uint32_t code;
  int32_t value1;
  int32_t value2;
  int32_t source;
  uint64_t sequence;
};

}  // namespace avcore

#endif  // CORE_EX_EVENT_MSG_H_
