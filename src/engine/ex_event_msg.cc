/*
 * Builds an event message with extra numbers and texts.
 */
#include "engine/ex_event_msg.h"

namespace avcore {

ExEventMsg::ExEventMsg(uint64_t event_id, int32_t v1, int32_t v2, int32_t v3, int32_t v4,
                       int32_t v5, int64_t v6, const std::string& t1, const std::string& t2)
    : EventMsg(event_id),
      value1(v1),
      value2(v2),
      value3(v3),
      value4(v4),
      value5(v5),
      value6(v6),
      text1(t1),
      text2(t2) {
  // EventMsg passes kPluginMsgEvent to its base, so the type must be replaced here, afterwards.
  type = kPluginMsgExEvent;
}

}  // namespace avcore
