// What the audio device plugin tells the engine: capture and playout events by code, and
// requests for background-music data of one playout block's size.
#ifndef CORE_AUDIO_DEVICE_MSGS_H_
#define CORE_AUDIO_DEVICE_MSGS_H_

#include <cstdint>

#include "core/plugin_data.h"

namespace avcore {

constexpr int32_t kPluginMsgCaptureEventNotify = 12;
constexpr int32_t kPluginMsgAudioPlayBGM = 18;

class CaptureEventNotifyReq : public PluginMsg {
 public:
  explicit CaptureEventNotifyReq(int64_t event_code)
      : PluginMsg(kPluginMsgCaptureEventNotify), code(event_code) {}

  int64_t code;
  int64_t reserved = 0;
};

class AudioPlayBGMReq : public PluginMsg {
 public:
  AudioPlayBGMReq(int32_t channel_count, int32_t rate, int32_t bytes)
      : PluginMsg(kPluginMsgAudioPlayBGM),
        channels(channel_count),
        sample_rate(rate),
        byte_count(bytes) {}

  int32_t channels;
  int32_t sample_rate;
  int32_t byte_count;
};

}  // namespace avcore

#endif  // CORE_AUDIO_DEVICE_MSGS_H_
