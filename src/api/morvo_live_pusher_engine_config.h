// What the pusher hands the push engine at creation: the engine's configuration record,
// translated field by field from the host's configuration, and the device check that decides
// whether a hardware H.265 request can stand.
#ifndef API_MORVO_LIVE_PUSHER_ENGINE_CONFIG_H_
#define API_MORVO_LIVE_PUSHER_ENGINE_CONFIG_H_

#include "common/pusher_records/live_pusher_config.h"

class MorvoLivePushConfig;

// Every field of the engine record, in its declared order: the configuration's values where it
// has them (64-bit values narrowed, floating values truncated towards zero, the audio bitrate
// in bit/s), the engine's fixed tuning values and constants otherwise.
avcore::LivePusherConfig transMorvoLivePushConfigToNativeLivePusherConfig(
    const MorvoLivePushConfig& config);

// True only for a device that takes H.265 hardware encoding: system version 11.0 or later,
// hardware HEVC decoding, and a model identifier "iPhone<N>,<M>" with N of 9 or more. Logs the
// answer.
bool checkIsDeviceSupportH265();

#endif  // API_MORVO_LIVE_PUSHER_ENGINE_CONFIG_H_
