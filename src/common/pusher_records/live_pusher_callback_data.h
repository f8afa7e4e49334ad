// The values handed to the host's event callback with every event. Fields an event does not
// carry are 0 and empty.
#ifndef COMMON_PUSHER_RECORDS_LIVE_PUSHER_CALLBACK_DATA_H_
#define COMMON_PUSHER_RECORDS_LIVE_PUSHER_CALLBACK_DATA_H_

#include <cstdint>
#include <string>

namespace avcore {

struct LivePusherCallbackData {
  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;
  int32_t value4 = 0;
  int32_t value5 = 0;
  int64_t value6 = 0;
  std::string text1;
  std::string text2;
};

// The host's event callback: event code, the event's values, the user data given with it.
using LivePusherEventCallback = void (*)(int event, LivePusherCallbackData& data, void* user_data);

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_LIVE_PUSHER_CALLBACK_DATA_H_
