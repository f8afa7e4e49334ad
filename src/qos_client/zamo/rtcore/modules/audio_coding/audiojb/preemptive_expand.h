// Lengthens decoded audio by one pitch period by cross-fading in a copy of the last one, when
// the period repeats cleanly and little of the input was already played, or the audio is not
// speech. Owned by the jitter buffer; used on its pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PREEMPTIVE_EXPAND_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PREEMPTIVE_EXPAND_H_

#include <memory>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/time_stretch.h"

namespace rtcore_qos {

class PreemptiveExpand : public TimeStretch {
 public:
  PreemptiveExpand(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise,
                   size_t overlap_samples)
      : TimeStretch(sample_rate_hz, num_channels, background_noise),
        overlap_samples_(overlap_samples) {}

  // `old_data_length` samples per channel at the start of the input were already played.
  // kError, with the input appended unchanged, below 30 ms minus one sample per channel or
  // when the old data leaves less than the overlap.
  ReturnCodes Process(const int16_t* input, size_t input_length, size_t old_data_length,
                      AudioMultiVector* output, size_t* length_change_samples);

 protected:
  void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                     size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                      int16_t best_correlation, bool active_speech, bool fast_mode,
                                      AudioMultiVector* output) const override;

 private:
  size_t old_data_length_per_channel_ = 0;
  const size_t overlap_samples_;
};

class PreemptiveExpandFactory {
 public:
  virtual ~PreemptiveExpandFactory() = default;
  virtual std::unique_ptr<PreemptiveExpand> Create(int sample_rate_hz, size_t num_channels,
                                                   const BackgroundNoise& background_noise,
                                                   size_t overlap_samples) const;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PREEMPTIVE_EXPAND_H_
