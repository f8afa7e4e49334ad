/*
 * Splices new audio onto a continuation of the concealment. Process first has GetExpandedSignal
 * build a fixed-length signal from the sync buffer's unplayed samples and repeated expand periods,
 * then per channel levels the input, cross-fades it in at the splice and writes the result to the
 * output. The splice is found once, on the first channel: Downsample fills the two 4 kHz member
 * arrays that CorrelateAndPeakSearch then reads, so the two must run in that order. Positions
 * count from the sync buffer's next index, which is why the first part of the result can go
 * straight back there.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/merge.h"

#include <algorithm>
#include <cstring>

#include "common/audio/signal_processing_library.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dsp_helper.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/expand.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

namespace rtcore_qos {

namespace {

// Energy of the first `length` samples, scaled against overflow; the shift used goes to `shift`.
int32_t ScaledEnergy(const int16_t* signal, size_t length, int* shift) {
  // `length` must not be zero, as it divides here. Example: a peak of 16384 over 64 samples gives
  // 268435456 / 33554431 = 8, four bits, so the shift is 4; 64 products of 16777216 then sum to
  // 2^30, which fits. A factor of 0 means the plain sum already fits.
  const int32_t peak = SigProc_MaxAbsInt16C(signal, length);
  const int32_t factor = (peak * peak) / (2147483647 / static_cast<int32_t>(length));
  *shift = factor == 0 ? 0 : SigProc_BitLength(static_cast<uint32_t>(factor));
  return SigProc_DotProductWithScale(signal, signal, length, *shift);
}

}  // namespace

Merge::Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      num_channels_(num_channels),
      fs_mult_(fs_hz / 8000),
      timestamps_per_call_(static_cast<size_t>(fs_hz / 100)),
      expand_(expand),
      sync_buffer_(sync_buffer),
      expanded_(num_channels) {}

Merge::~Merge() = default;

// Counts all channels together: 10 ms of 48 kHz stereo is 960.
size_t Merge::RequiredFutureSamples() { return timestamps_per_call_ * num_channels_; }

size_t Merge::Process(const int16_t* input, size_t input_length,
                      int16_t* external_mute_factor_array, AudioMultiVector* output) {
  // Has to come before GetExpandedSignal, which already advances the expander and may change the
  // sync buffer.
  if (num_channels_ == 0 || input_length < num_channels_) return 0;
  size_t old_length;
  size_t expand_period;
  const size_t expanded_length = GetExpandedSignal(&old_length, &expand_period);

  AudioMultiVector input_vector(num_channels_);
  input_vector.PushBackInterleaved(input, input_length);
  const size_t input_length_per_channel = input_vector.Size();
  const size_t m = static_cast<size_t>(fs_mult_);

  std::vector<int16_t> input_channel(input_length_per_channel);
  std::vector<int16_t> expanded_channel(expanded_length);
  size_t best_correlation_index = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    input_vector[ch].CopyTo(input_length_per_channel, 0, input_channel.data());
    expanded_[ch].CopyTo(expanded_length, 0, expanded_channel.data());

    const int16_t new_mute_factor =
        SignalScaling(input_channel.data(), input_length_per_channel, expanded_channel.data());
    int16_t& external = external_mute_factor_array[ch];
    // All gains are Q14. With an external gain of 16384 and a concealment at 8192 the product is
    // 8192; if levelling allows 12000, the larger value wins and the input starts at 12000.
    external = static_cast<int16_t>((external * expand_->MuteFactor(ch)) >> 14);
    if (external < new_mute_factor) external = std::min<int16_t>(new_mute_factor, 16384);

    // One splice point serves all channels, which keeps them aligned in time and gives them equal
    // output lengths.
    if (ch == 0) {
      Downsample(input_channel.data(), input_length_per_channel, expanded_channel.data(),
                 expanded_length);
      best_correlation_index =
          CorrelateAndPeakSearch(old_length, input_length_per_channel, expand_period);
    }
    const size_t best = best_correlation_index;

    // Zero filling matters when the splice lies past the expanded signal: the gap between the two
    // is then silence.
    temp_data_.assign(best + input_length_per_channel, 0);
    int16_t* decoded_output = &temp_data_[best];
    // The splice may lie past the expanded signal when whole periods were added to reach the
    // old length; reading on would leave the expanded signal, so nothing is faded then.
    const size_t expanded_left = expanded_length > best ? expanded_length - best : 0;
    // At 16 kHz with a splice at 300, 404 expanded samples and 320 of input, the limits are 120,
    // 104 and 320, so 104 samples are faded.
    const size_t interpolation_length =
        std::min({kMaxCorrelationLength * m, expanded_left, input_length_per_channel});

    // Positions are taken from data(): the interpolation may cover the whole input, so its end
    // can be one past the last sample.
    int16_t* const input_rest = input_channel.data() + interpolation_length;
    int16_t* const output_rest = decoded_output + interpolation_length;
    if (external >= 16384) {
      std::memcpy(output_rest, input_rest,
                  sizeof(int16_t) * (input_length_per_channel - interpolation_length));
    } else {
      // Dividing by the rate multiple keeps the ramp about equally steep in time: 4194 per sample
      // at 8 kHz, 699 at 48 kHz.
      const int increment = 4194 / fs_mult_;
      // The overlap is ramped in place before the cross-fade reads it, and the gain reached there
      // carries on into the rest of the input.
      external = static_cast<int16_t>(
          DspHelper::RampSignal(input_channel.data(), interpolation_length, external, increment));
      DspHelper::UnmuteSignal(input_rest, input_length_per_channel - interpolation_length,
                              &external, increment, output_rest);
    }

    const size_t expanded_used = std::min(best, expanded_length);
    std::memcpy(temp_data_.data(), expanded_channel.data(), sizeof(int16_t) * expanded_used);
    // The extra 1 keeps the weight above zero to the end: for 120 samples the step is 135, running
    // from 16249 down to 184.
    const int16_t increment = static_cast<int16_t>(16384 / (interpolation_length + 1));
    int16_t mix_factor = static_cast<int16_t>(16384 - increment);
    DspHelper::CrossFade(expanded_channel.data() + expanded_used, input_channel.data(),
                         interpolation_length, &mix_factor, increment, decoded_output);

    if (ch == 0) output->EnsureSize(temp_data_.size());
    (*output)[ch].OverwriteAt(temp_data_.data(), temp_data_.size(), 0);
  }

  const size_t output_length = best_correlation_index + input_length_per_channel;
  // With an old length of 50, a splice at 300 and 320 input samples, 620 are merged: 50 replace
  // the unplayed ones and 570 stay in `output`. The subtraction below relies on the search keeping
  // the merged length at or above the old length.
  sync_buffer_->ReplaceAtIndex(*output, old_length, sync_buffer_->next_index());
  output->PopFront(old_length);
  return output_length - old_length;
}

size_t Merge::GetExpandedSignal(size_t* old_length, size_t* expand_period) {
  *old_length = sync_buffer_->FutureLength();
  // Must precede Process, so that the period made next is the one meant for merging.
  expand_->SetParametersForMergeAfterExpand();
  if (*old_length >= kMaxOldLength) {
    sync_buffer_->InsertZerosAtIndex(*old_length - kMaxOldLength, sync_buffer_->next_index());
    *old_length = kMaxOldLength;
  }

  AudioMultiVector expanded_temp(num_channels_);
  expand_->Process(&expanded_temp);
  *expand_period = expanded_temp.Size();

  const size_t required_length = static_cast<size_t>(202 * fs_mult_);
  expanded_.Clear();
  for (size_t ch = 0; ch < num_channels_; ++ch)
    expanded_[ch].PushBack((*sync_buffer_)[ch], *old_length, sync_buffer_->next_index());
  // An empty period would never fill the signal; expand always gives at least 20 ms / 8.
  while (*expand_period > 0 && expanded_.Size() < required_length)
    expanded_.PushBack(expanded_temp);
  // Covers an empty period and keeps the trim below from wrapping. At 16 kHz, 100 old samples and
  // periods of 160 grow to 420 and are cut to 404.
  expanded_.EnsureSize(required_length);
  expanded_.PopBack(expanded_.Size() - required_length);
  return required_length;
}

int16_t Merge::SignalScaling(const int16_t* input, size_t input_length,
                             const int16_t* expanded) const {
  const size_t length = std::min(static_cast<size_t>(64 * fs_mult_), input_length);
  if (length == 0) return 16384;
  int expanded_shift;
  int input_shift;
  int32_t energy_expanded = ScaledEnergy(expanded, length, &expanded_shift);
  int32_t energy_input = ScaledEnergy(input, length, &input_shift);
  if (input_shift > expanded_shift) {
    energy_expanded >>= input_shift - expanded_shift;
  } else {
    energy_input >>= expanded_shift - input_shift;
  }
  // Silent input also leaves here, so the divisor below is never zero.
  if (energy_expanded >= energy_input) return 16384;
  // The input is louder: scale it down to the concealment's level.
  const int k = 32 - SigProc_BitLength(static_cast<uint32_t>(energy_input));
  // Scales the input energy to 14 bits and gives the other 14 bits more, so the quotient is Q14; a
  // negative count shifts right. Energies of 2^20 and 2^18 become 2^13 and 2^25, the ratio is
  // 4096, and the root of 4096 << 14 is 8192, a gain of one half.
  energy_input = DspHelper::ShiftLeft(energy_input, k - 18);
  energy_expanded = DspHelper::ShiftLeft(energy_expanded, k - 4);
  return static_cast<int16_t>(SigProc_SqrtFloor((energy_expanded / energy_input) << 14));
}

void Merge::Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                       size_t expanded_length) {
  const size_t filter_length = DspHelper::DownsampleFilterLength(fs_hz_);
  const size_t factor = static_cast<size_t>(fs_hz_ / 4000);
  // The arrays outlive the call; clearing them stops a short input from being matched with samples
  // of an earlier merge.
  std::fill(std::begin(expanded_downsampled_), std::end(expanded_downsampled_), 0);
  std::fill(std::begin(input_downsampled_), std::end(input_downsampled_), 0);
  DspHelper::DownsampleTo4kHz(expanded_signal, expanded_length, kExpandDownsampledLength, fs_hz_,
                              false, expanded_downsampled_);
  size_t produced = kInputDownsampledLength;
  if (input_length <= timestamps_per_call_) {
    // An input shorter than the filter gives no samples; the rest stays zero.
    produced = input_length >= filter_length ? (input_length - filter_length + 1) / factor : 0;
    produced = std::min(produced, kInputDownsampledLength);
  }
  if (produced > 0) {
    DspHelper::DownsampleTo4kHz(input, input_length, produced, fs_hz_, false, input_downsampled_);
  }
}

size_t Merge::CorrelateAndPeakSearch(size_t start_position, size_t input_length,
                                     size_t expand_period) const {
  const size_t m = static_cast<size_t>(fs_mult_);
  // Covers one longest lag at 4 kHz: 160 samples at 16 kHz give 41 positions. The cap of 60 plus
  // 40 input samples stays within the 100 expanded ones.
  const size_t stop_position = std::min(kMaxCorrelationLength, expand_->max_lag() / (2 * m) + 1);
  int32_t correlation[kMaxCorrelationLength];
  DspHelper::CrossCorrelationWithAutoShift(input_downsampled_, expanded_downsampled_,
                                           kInputDownsampledLength, stop_position, 1, correlation);

  const size_t pad_length = expand_->overlap_length() - 1;
  std::vector<int16_t> correlation16(2 * pad_length + kMaxCorrelationLength, 0);
  const int32_t max_correlation = SigProc_MaxAbsInt32C(correlation, stop_position);
  // Leaves the largest value 14 bits wide: a peak of 2^20 has 10 spare bits, so the shift is 7 and
  // it becomes 8192. Small values are not scaled up.
  const int norm_shift = std::max(0, 17 - SigProc_NormW32(max_correlation));
  SigProc_ShiftInt32ToInt16(&correlation16[pad_length], correlation, stop_position, norm_shift);

  // The earliest splice at which the merged signal is long enough. At 16 kHz with 160 input
  // samples and 50 old ones, 170 are needed, so the search starts at 10, or 2 at 4 kHz.
  size_t start_index = std::max(start_position, timestamps_per_call_ + expand_->overlap_length());
  start_index = start_index < input_length ? 0 : start_index - input_length;
  const size_t start_index_downsampled = start_index / (2 * m);
  // A search start past the correlation would read beyond it: search nothing then.
  const size_t room = kMaxCorrelationLength + pad_length > start_index_downsampled
                          ? kMaxCorrelationLength + pad_length - start_index_downsampled
                          : 0;
  // The window thus ends at the latest with the trailing zero padding of `correlation16`.
  const size_t search_length = std::min(stop_position, room);

  size_t best_correlation_index = 0;
  if (search_length > 0) {
    int16_t best_correlation;
    DspHelper::PeakDetection(&correlation16[pad_length + start_index_downsampled], search_length, 1,
                             fs_mult_, &best_correlation_index, &best_correlation);
  }
  // The peak counts from the search start; without a search the splice is the start itself.
  best_correlation_index += start_index;

  while (expand_period > 0 && (best_correlation_index + input_length <
                                   timestamps_per_call_ + expand_->overlap_length() ||
                               best_correlation_index + input_length < start_position)) {
    // Whole periods keep the splice at the same phase of the pitch; the check for a zero period
    // prevents an endless loop.
    best_correlation_index += expand_period;
  }
  return best_correlation_index;
}

}  // namespace rtcore_qos
