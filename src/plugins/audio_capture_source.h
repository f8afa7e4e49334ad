// The microphone's mixing source: each 10 ms block is cleaned by the audio processing module
// (noise suppression as set, automatic gain on), run through the effect chain while a voice
// changer or reverb preset is selected, and then given the source volume. Without a working
// processing module blocks pass through unprocessed. Runs on the process plugin's queue.
#ifndef PLUGINS_AUDIO_CAPTURE_SOURCE_H_
#define PLUGINS_AUDIO_CAPTURE_SOURCE_H_

#include <cstdint>

#include "plugins/audio_source.h"

struct SoundEffectHandle;
namespace pelmor_apm {
struct PelmorAPHandle;
}  // namespace pelmor_apm

namespace audio_process {

class AudioCaptureSource : public DefaultAudioSource {
 public:
  // 10 ms of 48000 Hz stereo, the largest working format.
  static constexpr int32_t kMaxBlockSamples = 960;

  AudioCaptureSource(int32_t type, int32_t ssrc, int32_t sample_rate, int32_t channels,
                     int32_t scene, int32_t length_factor);
  ~AudioCaptureSource() override;

  void SetDenoise(bool on) override;
  bool IsDenoiseOn() const override { return apm_ready_ && denoise_; }
  int32_t SetVoiceChangerPreMode(int32_t mode) override;
  int32_t SetVoiceReverbPreMode(int32_t mode) override;
  int32_t SetBeautifyPreMode(int32_t mode) override;
  // A processed block leaves the module later than its input went in: its samples were
  // captured that much before the input block's.
  int64_t TakeFrameCaptureUs() override;

 protected:
  void ReadFrame(rtcore::PcmFrame* frame) override;
  void ProcessFrame(rtcore::PcmFrame* frame) override;

 private:
  void SetUpApm();
  int64_t ProcessingDelayUs() const;
  bool EnsureEffectChain();

  pelmor_apm::PelmorAPHandle* apm_ = nullptr;
  bool apm_ready_ = false;
  bool effect_ready_ = false;
  SoundEffectHandle* effect_ = nullptr;
  bool denoise_ = false;
  const int32_t scene_;
  int16_t raw_[kMaxBlockSamples] = {};
  int32_t voice_changer_mode_ = 0;
  int32_t reverb_mode_ = 0;
};

}  // namespace audio_process

#endif  // PLUGINS_AUDIO_CAPTURE_SOURCE_H_
