// The jitter buffer's 10 ms output block, owned by the caller: interleaved 16-bit samples (room
// for 3840) with their timestamp, layout, speech type and voice activity.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_FRAME_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_FRAME_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class AudioFrame {
 public:
  static constexpr size_t kMaxDataSizeSamples = 3840;

  enum SpeechType {
    kNormalSpeech = 0,
    kPLC = 1,
    kCNG = 2,
    kPLCCNG = 3,  // concealment faded to comfort noise
    kUndefined = 4
  };
  enum VadActivity { kVadActive = 0, kVadPassive = 1, kVadUnknown = 2 };

  AudioFrame() { Reset(); }
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  // Header fields back to their initial values and every sample zeroed.
  void Reset();

  int id_;
  uint32_t timestamp_;  // RTP timestamp of the first sample
  int64_t elapsed_time_ms_;
  int64_t ntp_time_ms_;
  size_t samples_per_channel_;
  int sample_rate_hz_;
  size_t num_channels_;
  SpeechType speech_type_;
  VadActivity vad_activity_;
  uint32_t ssrc_;
  bool voice_;  // the last decoded frame's voice activity was above 0
  int64_t profile_timestamp_ms_;
  int16_t data_[kMaxDataSizeSamples];
  bool muted_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_FRAME_H_
