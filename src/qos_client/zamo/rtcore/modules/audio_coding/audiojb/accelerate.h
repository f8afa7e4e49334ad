// Shortens decoded audio by one pitch period (several in fast mode) by cross-fading a period
// into the next, when the period repeats cleanly or the audio is not speech. Owned by the
// jitter buffer; used on its pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_ACCELERATE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_ACCELERATE_H_

#include <memory>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/time_stretch.h"

namespace rtcore_qos {

class Accelerate : public TimeStretch {
 public:
  Accelerate(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
      : TimeStretch(sample_rate_hz, num_channels, background_noise) {}

  // kError, with the input appended unchanged, below 30 ms minus one sample per channel.
  ReturnCodes Process(const int16_t* input, size_t input_length, bool fast_accelerate,
                      AudioMultiVector* output, size_t* length_change_samples);

 protected:
  void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                     size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                      int16_t best_correlation, bool active_speech, bool fast_mode,
                                      AudioMultiVector* output) const override;
};

class AccelerateFactory {
 public:
  virtual ~AccelerateFactory() = default;
  virtual std::unique_ptr<Accelerate> Create(int sample_rate_hz, size_t num_channels,
                                             const BackgroundNoise& background_noise) const;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_ACCELERATE_H_
