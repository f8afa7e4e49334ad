// PCM audio between the audio device, processing and the encoders, shared through
// std::shared_ptr (make it with std::make_shared). The payload sits in a reference-counted
// buffer that the frame releases when it dies. Producers finish writing before handing a
// frame on; frames are not locked.
#ifndef COMMON_RTCORE_RTC_BASE_AUDIO_FRAME_H_
#define COMMON_RTCORE_RTC_BASE_AUDIO_FRAME_H_

#include <cstdint>

#include "common/rtcore/rtc_base/media_buffer.h"

namespace avbase {

// Format of AudioFrame: interleaved signed 16-bit samples (the only one producers use).
constexpr int32_t kAudioFormatS16 = 1;

class AudioFrame {
 public:
  // Takes over a malloc'ed block of `size` bytes.
  AudioFrame(uint8_t* data, int32_t size, int32_t format, int32_t channels, int32_t sample_rate,
             int32_t samples, int32_t extra, int64_t timestamp1_us, int64_t timestamp2_us,
             int64_t timestamp3_us);
  // Allocates an uninitialised block of `size` bytes.
  AudioFrame(int32_t size, int32_t format, int32_t channels, int32_t sample_rate, int32_t samples,
             int32_t extra, int64_t timestamp1_us, int64_t timestamp2_us, int64_t timestamp3_us);
  ~AudioFrame();

  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  // Payload, or null without data.
  uint8_t* Data() const;

  int32_t format_;
  int32_t channels_;
  int32_t sample_rate_;
  int32_t samples_;  // per channel
  int32_t extra_;    // producer-defined (the mixing source id in the audio pipeline), -1 unused
  // Producers fill all three with the capture time; the first is the presentation time.
  int64_t timestamp1_us_;
  int64_t timestamp2_us_;
  int64_t timestamp3_us_;
  int32_t aux1_ = 4;
  int32_t aux2_ = 2;
  int16_t aux3_ = 0;
  int32_t size_;  // payload bytes
  ReferCountedObject<Buffer>* buffer_;
};

// Encoded audio from the encoders to the transports.
class EncodedAudioFrame {
 public:
  // Payload kinds.
  static constexpr int32_t kPayloadAudio = 1;
  static constexpr int32_t kPayloadCodecConfig = 2;  // sent as a header packet

  // Codec ids set by the encoders.
  static constexpr int32_t kCodecOpus = 1000;
  static constexpr int32_t kCodecG711A = 1002;
  static constexpr int32_t kCodecG711U = 1003;

  // Copies `size` bytes into a new malloc'ed block.
  EncodedAudioFrame(const uint8_t* bytes, int32_t size);
  ~EncodedAudioFrame();

  EncodedAudioFrame(const EncodedAudioFrame&) = delete;
  EncodedAudioFrame& operator=(const EncodedAudioFrame&) = delete;

  // Payload, or null without data.
  uint8_t* Data() const;

  int32_t kind_ = 0;  // 1 for ordinary frames (the Opus encoder also uses 2)
  int32_t reserved_ = 0;
  int32_t source_ = 0;        // the PCM frame's extra value
  int32_t config_value_ = 0;  // filled by the encoder from its configuration
  int64_t pts_us_ = -1;
  int64_t duration_us_ = 0;
  int32_t size_;
  int32_t encoder_value1_ = 0;
  int32_t encoder_value2_ = 0;
  uint8_t flag1_ = 0;
  uint8_t flag2_ = 1;
  int32_t codec_id_ = 0;
  int32_t stream_value_ = -1;  // carried into the transport packet unchanged
  int32_t payload_kind_ = kPayloadAudio;
  int32_t extra1_ = 0;
  int32_t samples_per_channel_ = 0;
  int32_t extra3_ = 0;
  ReferCountedObject<Buffer>* buffer_;
};

}  // namespace avbase

#endif  // COMMON_RTCORE_RTC_BASE_AUDIO_FRAME_H_
