// A request to attach SEI user data to the pushed H.264 video; the pusher plugin takes the
// data over.
#ifndef COMMON_PUSHER_RECORDS_PUSHER_ADD_SEI_INFO_REQ_H_
#define COMMON_PUSHER_RECORDS_PUSHER_ADD_SEI_INFO_REQ_H_

#include <cstdint>
#include <vector>

namespace avcore {

struct PusherAddSeiInfoReq {
  std::vector<uint8_t> data;  // empty: nothing to attach
  int32_t repeat = 0;         // frames that carry it
  int32_t delay_ms = 0;       // from the request to the first frame that may carry it
  bool key_frame_only = false;
  bool g_delay = false;  // the delay-measurement UUID; no first-sent notice
};

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_PUSHER_ADD_SEI_INFO_REQ_H_
