/*
 * Models the noise floor of each channel by linear prediction over the newest 256 samples. Update
 * measures the energy, compares it with an adaptive threshold, solves for the filter and hands the
 * result to SaveParameters if enough of the signal is unpredictable. When no VAD runs, blocks at
 * or above the threshold go to IncrementEnergyThreshold instead, whose slow rise lets the estimate
 * follow noise that gets louder. Until something is saved, the defaults from Reset stay in force
 * and initialized() is false.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"

#include <algorithm>
#include <cstring>

#include "common/audio/signal_processing_library.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dsp_helper.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/post_decode_vad.h"

namespace rtcore_qos {

void BackgroundNoise::ChannelParameters::Reset() {
  energy = 2500;
  max_energy = 0;
  energy_update_threshold = 500000;
  low_energy_update_threshold = 0;
  std::memset(filter_state, 0, sizeof(filter_state));
  std::memset(filter, 0, sizeof(filter));
  // 4096 is 1.0 in Q12; with the other taps at zero the filter passes its input unchanged.
  filter[0] = 4096;
  mute_factor = 0;
  scale = 20000;
  scale_shift = 24;
}

BackgroundNoise::BackgroundNoise(size_t num_channels)
    : num_channels_(num_channels),
      channel_parameters_(std::make_unique<ChannelParameters[]>(num_channels)) {
  // make_unique leaves every field zero, so the real defaults have to be set here.
  Reset();
}

BackgroundNoise::~BackgroundNoise() = default;

void BackgroundNoise::Reset() {
  initialized_ = false;
  for (size_t i = 0; i < num_channels_; ++i) channel_parameters_[i].Reset();
}

void BackgroundNoise::SetFilterState(size_t channel, const int16_t* input, size_t length) {
  std::memcpy(channel_parameters_[channel].filter_state, input,
              sizeof(int16_t) * std::min(length, kMaxLpcOrder));
}

void BackgroundNoise::Update(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad) {
  if ((vad.running() && vad.active_speech()) || num_channels_ == 0) return;
  // Fewer samples than one analysis would be read from before the buffer.
  if (sync_buffer.Size() < kVecLen || sync_buffer.Channels() < num_channels_) return;

  int32_t auto_correlation[kMaxLpcOrder + 1];
  int16_t filter_output[kMaxLpcOrder + kResidualLength];
  int16_t reflection_coefficients[kMaxLpcOrder];
  int16_t lpc_coefficients[kMaxLpcOrder + 1];

  for (size_t channel = 0; channel < num_channels_; ++channel) {
    ChannelParameters& parameters = channel_parameters_[channel];
    // Zeros before the analysis window: the correlation steps backwards into them.
    int16_t temp_signal_array[kVecLen + kMaxLpcOrder] = {0};
    int16_t* temp_signal = &temp_signal_array[kMaxLpcOrder];
    sync_buffer[channel].CopyTo(kVecLen, sync_buffer.Size() - kVecLen, temp_signal);

    const int shift = DspHelper::CrossCorrelationWithAutoShift(
        temp_signal, temp_signal, kVecLen, kMaxLpcOrder + 1, -1, auto_correlation);
    // The mean over 256 samples is a right shift by 8, less the scaling already applied to the
    // correlation. A shift of 3 leaves 5; beyond 8 the direction reverses, done unsigned to stay
    // defined.
    const int down = 8 - shift;
    const int32_t sample_energy =
        down >= 0 ? auto_correlation[0] >> down
                  : static_cast<int32_t>(static_cast<uint32_t>(auto_correlation[0]) << -down);

    // With a running VAD this gate is not needed, because active speech has already returned
    // above.
    if (!vad.running() && sample_energy >= parameters.energy_update_threshold) {
      IncrementEnergyThreshold(channel, sample_energy);
      continue;
    }
    if (auto_correlation[0] <= 0) return;
    // The threshold follows quieter input down even if the block later fails the flatness test. It
    // stays at 1 or more, so a block with zero energy still counts as below it.
    if (sample_energy < parameters.energy_update_threshold) {
      parameters.energy_update_threshold = std::max(sample_energy, 1);
      parameters.low_energy_update_threshold = 0;
    }
    if (SigProc_LevinsonDurbin(auto_correlation, lpc_coefficients, reflection_coefficients,
                               kMaxLpcOrder) != 1) {
      return;
    }
    // Leaves the prediction error of the last 64 samples. The filter also reads the eight samples
    // before them, which lie inside the window.
    SigProc_FilterMAFastQ12(temp_signal + kVecLen - kResidualLength, filter_output,
                            lpc_coefficients, kMaxLpcOrder + 1, kResidualLength);
    // This is a sum over 64 samples while sample_energy is a mean, so the factors 5 and 16 below
    // require a mean residual of at least 1/20 of the mean energy.
    const int32_t residual_energy =
        SigProc_DotProductWithScale(filter_output, filter_output, kResidualLength, 0);

    // Only a flat enough spectrum is taken as noise.
    if (sample_energy > 0 && int64_t{5} * residual_energy >= int64_t{16} * sample_energy) {
      SaveParameters(channel, lpc_coefficients, temp_signal + kVecLen - kMaxLpcOrder, sample_energy,
                     residual_energy);
    }
  }
}

void BackgroundNoise::IncrementEnergyThreshold(size_t channel, int32_t sample_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  // Wrapping 32-bit arithmetic, done unsigned to stay defined.
  auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
  // The two fields form one number with 16 fractional bits, which grows by 229/65536, about 0.35
  // percent, per call. From 500000 the low part becomes 229 * 41248, whose carry is 144, and the
  // threshold becomes 500000 + 229 * 7 + 144 = 501747. The low part must be computed first, from
  // the old threshold.
  p.low_energy_update_threshold =
      wrap(int64_t{p.low_energy_update_threshold} +
           ((kThresholdIncrement * int64_t{p.low_energy_update_threshold}) >> 16) +
           kThresholdIncrement * int64_t{p.energy_update_threshold & 0xFFFF});
  p.energy_update_threshold = wrap(int64_t{p.energy_update_threshold} +
                                   kThresholdIncrement * int64_t{p.energy_update_threshold >> 16} +
                                   (p.low_energy_update_threshold >> 16));
  // The carry has just been added to the threshold, so only the fraction may stay.
  p.low_energy_update_threshold &= 0xFFFF;
  // The maximum loses about 1/1024 per call, so an old peak gradually stops holding up the floor.
  p.max_energy -= p.max_energy >> 10;
  if (sample_energy > p.max_energy) p.max_energy = sample_energy;
  // Never more than 60 dB below the maximum energy.
  const int32_t floor = wrap((int64_t{p.max_energy} + 524288) >> 20);
  p.energy_update_threshold = std::max(p.energy_update_threshold, floor);
}

void BackgroundNoise::SaveParameters(size_t channel, const int16_t* lpc_coefficients,
                                     const int16_t* filter_state, int32_t sample_energy,
                                     int32_t residual_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  std::memcpy(p.filter, lpc_coefficients, sizeof(p.filter));
  std::memcpy(p.filter_state, filter_state, sizeof(p.filter_state));
  p.energy = std::max(sample_energy, 1);
  // Without a running VAD, the next block must be quieter than this one to be analysed, unless the
  // threshold has crept up in between.
  p.energy_update_threshold = p.energy;
  p.low_energy_update_threshold = 0;
  int norm_shift = SigProc_NormW32(residual_energy) - 1;
  // An even shift can be undone after the square root by exactly half of it. The spare bit taken
  // off above keeps the root within 16 bits.
  if (norm_shift & 1) norm_shift -= 1;
  const int32_t shifted =
      norm_shift >= 0 ? residual_energy << norm_shift : residual_energy >> -norm_shift;
  p.scale = static_cast<int16_t>(SigProc_SqrtFloor(shifted));
  // The 6 stands for the 64 residual samples and the 13 adds fractional bits. A residual of 6400
  // gives norm_shift 16, scale 20480 and scale_shift 24; 20480 >> (24 - 13) is 10, the root of
  // 6400 / 64.
  p.scale_shift = static_cast<int16_t>(13 + (6 + norm_shift) / 2);
  initialized_ = true;
}

}  // namespace rtcore_qos
