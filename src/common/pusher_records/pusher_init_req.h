// The initialisation record of both pusher plugins, filled by the engine before their Init.
// It lives only for the call: the plugins copy what they take.
#ifndef COMMON_PUSHER_RECORDS_PUSHER_INIT_REQ_H_
#define COMMON_PUSHER_RECORDS_PUSHER_INIT_REQ_H_

#include <cstdint>
#include <string>

namespace avcore {

struct PusherInitReq {
  int32_t sendDataTimeout = 0;  // ms
  int32_t connectRetryCount = 0;
  int32_t connectRetryInterval = 0;  // ms
  bool audioOnly = false;
  int64_t ptsMaxDiff = 200000;  // ms
  int32_t maxSendTimeouts = 10;
  int32_t maxVideoQueue = 200;
  int32_t keepVideoQueue = 40;
  int32_t tuningValue3 = 60;  // stored, never read by the RTMP pusher
  int32_t tuningValue4 = 20;
  int32_t audioSampleRate = 32000;
  int32_t audioChannels = 2;
  int32_t audioBitrate = 64000;
  int32_t fps = 20;
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxVideoBitrate = 1048576;  // bit/s
  int32_t hevc = 0;                   // 1: video goes out as H.265
  std::string url;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_PUSHER_INIT_REQ_H_
