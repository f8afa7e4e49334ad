// The process plugin's mixer: the mixer core with the default rate choice, the limiter on and
// at most three mixed sources, plus the output frame; each pass is handed out as the working
// format's 10 ms of plain bytes.
#ifndef PLUGINS_AUDIO_MIXER_IMPL_H_
#define PLUGINS_AUDIO_MIXER_IMPL_H_

#include <cstdint>
#include <memory>

#include "common/audio/pcm_frame.h"

struct RingBuffer;

namespace rtcore {
class AudioMixerImpl;
}  // namespace rtcore

namespace audio_process {

class AudioSource;

struct AudioMixerConfig {
  int32_t sample_rate;
  int32_t channels;
};

class AudioMixerImpl {
 public:
  static constexpr int32_t kMaxMixedSources = 3;

  explicit AudioMixerImpl(const AudioMixerConfig& config);
  virtual ~AudioMixerImpl();

  virtual void AddSource(AudioSource* source);
  virtual void RemoveSource(AudioSource* source);
  // Mixes one pass and writes bytes per 10 ms to `destination` (zeros when nothing was
  // mixed); returns that byte count.
  virtual int32_t Mix(void* destination);
  // Mixes one pass into a ring of int16 samples; 0 when the ring has no room for 10 ms.
  virtual int32_t MixToRing(RingBuffer* ring);

 private:
  std::shared_ptr<rtcore::AudioMixerImpl> core_;
  std::unique_ptr<rtcore::PcmFrame> frame_;
  const int32_t sample_rate_;
  const int32_t channels_;
  const int32_t samples_per_channel_10ms_;
  const int32_t samples_10ms_;
  const int32_t bytes_10ms_;
};

}  // namespace audio_process

#endif  // PLUGINS_AUDIO_MIXER_IMPL_H_
