// The plugin-data records that carry raw media between plugins.
#ifndef COMMON_PUSHER_RECORDS_VYX_FRAMES_H_
#define COMMON_PUSHER_RECORDS_VYX_FRAMES_H_

#include <cstdint>
#include <memory>

#include "core/plugin_data.h"

namespace avbase {
class AudioFrame;
class VideoFrame;
}  // namespace avbase

namespace vyx {

// PCM audio, shared with the producer.
class VYXAudioFrame : public avcore::PluginData {
 public:
  explicit VYXAudioFrame(const std::shared_ptr<avbase::AudioFrame>& audio_frame)
      : avcore::PluginData(avcore::kPluginDataRawAudio), frame(audio_frame) {}

  std::shared_ptr<avbase::AudioFrame> frame;
  int32_t source_id = 0;  // the id of the plugin that made the frame
};

// A raw picture; the producer fills the frame and copies two values and a flag from its
// frame description.
class VYXVideoFrame : public avcore::PluginData {
 public:
  VYXVideoFrame() : avcore::PluginData(avcore::kPluginDataRawVideo) {}

  std::shared_ptr<avbase::VideoFrame> frame;
  int32_t value0 = 1;
  int32_t value1 = 0;
  uint8_t flag = 0;
};

}  // namespace vyx

#endif  // COMMON_PUSHER_RECORDS_VYX_FRAMES_H_
