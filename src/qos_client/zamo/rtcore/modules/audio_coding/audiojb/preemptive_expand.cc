/*
 * Lengthens a block of audio by repeating one stretch of it, crossfaded so that the joint is
 * smooth. Process checks the input and runs the shared TimeStretch analysis; the other two methods
 * are the steps specific to lengthening. They share the length of the already played part, which
 * Process stores first.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/preemptive_expand.h"

#include <algorithm>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"

namespace rtcore_qos {

TimeStretch::ReturnCodes PreemptiveExpand::Process(const int16_t* input, size_t input_length,
                                                   size_t old_data_length, AudioMultiVector* output,
                                                   size_t* length_change_samples) {
  old_data_length_per_channel_ = old_data_length;
  // The limits are per channel, so the channel count is tested before it divides. Input that fails
  // still reaches the output unchanged.
  if (num_channels_ == 0 ||
      input_length / num_channels_ < (2 * k15ms - 1) * static_cast<size_t>(fs_mult_) ||
      old_data_length >= input_length / num_channels_ - overlap_samples_) {
    output->PushBackInterleaved(input, input_length);
    *length_change_samples = 0;
    return kError;
  }
  return TimeStretch::Process(input, input_length, false, output, length_change_samples);
}

// With the correlation at zero, passive speech is stretched through the inactive-speech condition
// in CheckCriteriaAndStretch.
void PreemptiveExpand::SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                                     size_t* peak_index) const {
  *best_correlation = 0;
  // Never insert more than what follows the already played part.
  *peak_index = std::min(*peak_index, input_length - old_data_length_per_channel_);
}

TimeStretch::ReturnCodes PreemptiveExpand::CheckCriteriaAndStretch(
    const int16_t* input, size_t input_length, size_t peak_index, int16_t best_correlation,
    bool active_speech, bool /*fast_mode*/, AudioMultiVector* output) const {
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_) * k15ms;
  // Active speech needs both a strong correlation and a short played part; inactive speech needs
  // neither.
  if (!((best_correlation > kCorrelationThreshold && old_data_length_per_channel_ <= fs_mult_120) ||
        !active_speech)) {
    output->PushBackInterleaved(input, input_length);
    return kNoStretch;
  }
  // Starting no earlier than the end of the played part keeps those samples as they were.
  const size_t unmodified_length = std::max(old_data_length_per_channel_, fs_mult_120);
  // With an unmodified length of 240 and a peak of 80, samples 0 to 319 are copied, the last 80
  // are crossfaded with 160 to 239, and the input then continues from 240. Each channel grows by
  // 80 samples.
  output->PushBackInterleaved(input, (unmodified_length + peak_index) * num_channels_);
  AudioMultiVector inserted(num_channels_);
  inserted.PushBackInterleaved(&input[(unmodified_length - peak_index) * num_channels_],
                               peak_index * num_channels_);
  output->CrossFade(inserted, peak_index);
  output->PushBackInterleaved(&input[unmodified_length * num_channels_],
                              input_length - unmodified_length * num_channels_);
  return active_speech ? kSuccess : kSuccessLowEnergy;
}

std::unique_ptr<PreemptiveExpand> PreemptiveExpandFactory::Create(
    int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise,
    size_t overlap_samples) const {
  return std::make_unique<PreemptiveExpand>(sample_rate_hz, num_channels, background_noise,
                                            overlap_samples);
}

}  // namespace rtcore_qos
