/*
 * Shortens interleaved audio by taking out whole pitch periods. Process turns away input that is
 * too short and hands the rest to the TimeStretch base, whose hooks are overridden here to decide
 * whether to stretch and to build the output. On the paths that do not stretch, the input is
 * appended whole, so no audio is lost.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/accelerate.h"

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"

namespace rtcore_qos {

TimeStretch::ReturnCodes Accelerate::Process(const int16_t* input, size_t input_length,
                                             bool fast_accelerate, AudioMultiVector* output,
                                             size_t* length_change_samples) {
  // The channel count is tested first because the length check divides by it.
  if (num_channels_ == 0 ||
      input_length / num_channels_ < (2 * k15ms - 1) * static_cast<size_t>(fs_mult_)) {
    output->PushBackInterleaved(input, input_length);
    *length_change_samples = 0;
    return kError;
  }
  return TimeStretch::Process(input, input_length, fast_accelerate, output, length_change_samples);
}

// Leaves the peak index as it is. The zero correlation would fail the threshold, but passive
// speech is let through without it.
void Accelerate::SetParametersForPassiveSpeech(size_t /*input_length*/, int16_t* best_correlation,
                                               size_t* /*peak_index*/) const {
  *best_correlation = 0;
}

TimeStretch::ReturnCodes Accelerate::CheckCriteriaAndStretch(const int16_t* input,
                                                             size_t input_length, size_t peak_index,
                                                             int16_t best_correlation,
                                                             bool active_speech, bool fast_mode,
                                                             AudioMultiVector* output) const {
  const int threshold = fast_mode ? 8192 : kCorrelationThreshold;
  // Only active speech can be refused, and a correlation equal to the threshold is still too low.
  if (best_correlation <= threshold && active_speech) {
    output->PushBackInterleaved(input, input_length);
    return kNoStretch;
  }
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_) * k15ms;
  const size_t length_per_channel = input_length / num_channels_;
  if (fast_mode) {
    // As many whole periods as fit in 15 ms, and in what follows it in the input: a period
    // that divides 15 ms exactly would otherwise reach one sample past a minimal input.
    const size_t period = peak_index;
    // The period must not be zero here. With fs_mult_120 at 240 and a period of 120, two periods
    // fit, but they need 480 samples per channel; an input of 478 therefore drops back to one
    // period.
    peak_index = (fs_mult_120 / period) * period;
    while (peak_index > period && fs_mult_120 + peak_index > length_per_channel)
      peak_index -= period;
  }

  output->PushBackInterleaved(input, fs_mult_120 * num_channels_);
  AudioMultiVector removed(num_channels_);
  // The samples after the first 15 ms are faded over the end of the output and add no length. With
  // 480 samples per channel, fs_mult_120 at 240 and a peak index of 100, the output gets 240
  // samples and then the last 140, so 380 in all.
  removed.PushBackInterleaved(&input[fs_mult_120 * num_channels_], peak_index * num_channels_);
  output->CrossFade(removed, peak_index);
  output->PushBackInterleaved(&input[(fs_mult_120 + peak_index) * num_channels_],
                              input_length - (fs_mult_120 + peak_index) * num_channels_);
  return active_speech ? kSuccess : kSuccessLowEnergy;
}

std::unique_ptr<Accelerate> AccelerateFactory::Create(
    int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise) const {
  return std::make_unique<Accelerate>(sample_rate_hz, num_channels, background_noise);
}

}  // namespace rtcore_qos
