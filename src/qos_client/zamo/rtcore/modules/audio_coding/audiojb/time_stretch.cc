/*
 * Finds the pitch period of a block and measures how well two neighbouring periods match, then
 * leaves the cutting or inserting to a subclass. Process() runs the steps in a fixed order:
 * downsample, auto-correlate, pick the peak lag, compare energies, normalise the correlation and
 * call the subclass. The arithmetic is fixed point, so most steps first choose a shift that keeps
 * the result within 16 or 32 bits.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/time_stretch.h"

#include <algorithm>
#include <vector>

#include "common/audio/signal_processing_library.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dsp_helper.h"

namespace rtcore_qos {

TimeStretch::TimeStretch(int sample_rate_hz, size_t num_channels,
                         const BackgroundNoise& background_noise)
    : sample_rate_hz_(sample_rate_hz),
      fs_mult_(sample_rate_hz / 8000),
      num_channels_(num_channels),
      background_noise_(background_noise) {}

TimeStretch::ReturnCodes TimeStretch::Process(const int16_t* input, size_t input_len,
                                              bool fast_mode, AudioMultiVector* output,
                                              size_t* length_change_samples) {
  const int16_t* signal = input;
  size_t signal_len = input_len;
  std::vector<int16_t> master;
  // One channel is analysed for all of them, so they share a single lag and stay aligned; the
  // subclass still receives the full interleaved input.
  if (num_channels_ > 1) {
    signal_len = input_len / num_channels_;
    master.resize(signal_len);
    for (size_t i = 0; i < signal_len; ++i) master[i] = input[i * num_channels_ + master_channel_];
    signal = master.data();
  }

  max_input_value_ = SigProc_MaxAbsInt16C(signal, signal_len);
  DspHelper::DownsampleTo4kHz(signal, signal_len, kDownsampledLen, sample_rate_hz_, true,
                              downsampled_input_);
  AutoCorrelation();

  size_t peak_index;
  int16_t peak_value;
  DspHelper::PeakDetection(auto_correlation_, kCorrelationLen, 1, fs_mult_, &peak_index,
                           &peak_value);
  // Index 0 of the correlation stands for lag kMinLag, which is added back here in full-rate
  // samples. One 4 kHz sample is 2 * fs_mult_ of them, so at 16 kHz the offset is 10 * 2 * 2 = 40.
  peak_index += kMinLag * 2 * static_cast<size_t>(fs_mult_);

  const int32_t max_square = int32_t{max_input_value_} * max_input_value_;
  // Keeps a sum of peak_index squares within 32 bits. With a maximum of 32767 and a lag of 160,
  // the norms are 1 and 23, giving a shift of 7.
  const int scaling = std::max(
      0, 31 - SigProc_NormW32(max_square) - SigProc_NormW32(static_cast<int32_t>(peak_index)));

  const size_t middle = k15ms * static_cast<size_t>(fs_mult_);
  // The two periods meet at 15 ms. At 16 kHz with a lag of 160 they are samples 80 to 239 and 240
  // to 399. The lag must not exceed `middle`, or vec1 would begin before the signal.
  const int16_t* vec1 = &signal[middle - peak_index];
  const int16_t* vec2 = &signal[middle];
  const int32_t vec1_energy = SigProc_DotProductWithScale(vec1, vec1, peak_index, scaling);
  const int32_t vec2_energy = SigProc_DotProductWithScale(vec2, vec2, peak_index, scaling);
  int32_t cross_correlation = SigProc_DotProductWithScale(vec1, vec2, peak_index, scaling);

  const bool active_speech = SpeechDetection(vec1_energy, vec2_energy, peak_index, scaling);
  int16_t best_correlation;
  if (!active_speech) {
    // Without speech the pitch lag means little, so the subclass may replace both the lag and the
    // correlation.
    SetParametersForPassiveSpeech(signal_len, &best_correlation, &peak_index);
  } else {
    int energy1_scale = std::max(0, 16 - SigProc_NormW32(vec1_energy));
    const int energy2_scale = std::max(0, 16 - SigProc_NormW32(vec2_energy));
    // The square root halves the combined shift, so the sum must be even for that half to be
    // whole.
    if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;
    const int32_t sqrt_energy_product =
        SigProc_SqrtFloor(int32_t{static_cast<int16_t>(vec1_energy >> energy1_scale)} *
                          static_cast<int16_t>(vec2_energy >> energy2_scale));
    // Brings the quotient to Q14; negative correlation counts as 0. With both energies and the
    // correlation at 2^20, each energy shift is 6, the root is 16384 and the correlation becomes
    // 2^28, so the result is 16384, or 1.0.
    cross_correlation = std::max(
        0, DspHelper::ShiftLeft(cross_correlation, 14 - (energy1_scale + energy2_scale) / 2));
    best_correlation = static_cast<int16_t>(std::min<int32_t>(
        16384,
        SigProc_DivInt32ByInt16(cross_correlation, static_cast<int16_t>(sqrt_energy_product))));
  }

  // The output may already hold audio, so the change is measured from its size before the call.
  // Gaining 320 samples from an input of 480 reports 160.
  const size_t output_size_before = output->Size();
  const ReturnCodes result = CheckCriteriaAndStretch(input, input_len, peak_index, best_correlation,
                                                     active_speech, fast_mode, output);
  // What the output actually gained or lost: fast mode removes several periods, and reporting
  // one would make the statistics count fewer accelerated samples than were removed.
  const size_t added = output->Size() - output_size_before;
  const size_t input_per_channel = input_len / num_channels_;
  *length_change_samples =
      (result == kSuccess || result == kSuccessLowEnergy)
          ? std::max(added, input_per_channel) - std::min(added, input_per_channel)
          : 0;
  return result;
}

void TimeStretch::AutoCorrelation() {
  int32_t correlation[kCorrelationLen];
  // Correlates 50 samples with the same window moved back by 10 to 59 samples, the step of -1
  // going towards older audio.
  DspHelper::CrossCorrelationWithAutoShift(&downsampled_input_[kMaxLag],
                                           &downsampled_input_[kMaxLag - kMinLag], kCorrelationLen,
                                           kCorrelationLen, -1, correlation);
  const int32_t max_correlation = SigProc_MaxAbsInt32C(correlation, kCorrelationLen);
  // Leaves the largest value below 2^14, so the narrowing to 16 bits cannot overflow.
  const int scaling = std::max(0, 17 - SigProc_NormW32(max_correlation));
  SigProc_ShiftInt32ToInt16(auto_correlation_, correlation, kCorrelationLen, scaling);
}

bool TimeStretch::SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                                  int scaling) const {
  // Active when the mean energy per sample exceeds 8 times the background noise energy.
  int32_t left_side = static_cast<int32_t>((int64_t{vec1_energy} + vec2_energy) / 16);
  int32_t right_side =
      background_noise_.initialized() ? background_noise_.Energy(master_channel_) : 75000;
  // Reduces the noise energy to 16 bits so that its product with the lag fits in 32. For 75000 the
  // shift is 2, giving 18750; the left side gets the same shift to keep the comparison fair.
  const int right_scale = std::max(0, 16 - SigProc_NormW32(right_side));
  left_side >>= right_scale;
  right_side = static_cast<int32_t>(peak_index) * (right_side >> right_scale);
  if (SigProc_NormW32(left_side) < 2 * scaling) {
    // The left side lacks room for the whole shift, so it goes up as far as it can and the right
    // side goes down by the rest: 5 up and 3 down for a shift of 8.
    const int temp_scale = SigProc_NormW32(left_side);
    left_side = DspHelper::ShiftLeft(left_side, temp_scale);
    right_side = DspHelper::ShiftLeft(right_side, -(2 * scaling - temp_scale));
  } else {
    left_side = DspHelper::ShiftLeft(left_side, 2 * scaling);
  }
  return left_side > right_side;
}

}  // namespace rtcore_qos
