// The audio encoder plugin's state reports to the engine: a backlog warning and its end,
// refused data, and encoder failures, each as one code.
#ifndef COMMON_PUSHER_RECORDS_AUDIO_ENCODER_STATE_RSP_H_
#define COMMON_PUSHER_RECORDS_AUDIO_ENCODER_STATE_RSP_H_

#include <cstdint>

#include "core/plugin_data.h"

namespace avcore {

constexpr int32_t kPluginMsgAudioEncoderState = 13;

class AudioEncoderStateRsp : public PluginMsg {
 public:
  explicit AudioEncoderStateRsp(int32_t state_code)
      : PluginMsg(kPluginMsgAudioEncoderState), code(state_code) {}

  int32_t code;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_AUDIO_ENCODER_STATE_RSP_H_
