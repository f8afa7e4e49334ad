/*
 * Conceals missing audio by extending the newest samples of the sync buffer, one pitch lag per
 * Process call. The first call after Reset runs AnalyzeSignal, which picks the lags and fills the
 * per-channel parameters; later calls reuse them with new noise. Each call mixes a repeated period
 * with filtered noise, fades the mix, adds background noise and may smooth the join by rewriting
 * the tail of the sync buffer. The fade state carries over between calls, and the two
 * SetParameters methods freeze it for the transition back to other audio.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/expand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/audio/signal_processing_library.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dsp_helper.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/random_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

namespace rtcore_qos {

namespace {

constexpr int kMaxFsMult = 6;
// Lags are at most 120 samples per 8 kHz of sample rate, or 15 ms; 48 kHz gives the 720 samples
// that size the arrays in Process.
constexpr size_t kMaxLag = 120 * kMaxFsMult;
constexpr size_t kMaxOverlap = 5 * kMaxFsMult;
// Noise for one analysis: at most the largest lag plus 30 samples.
constexpr size_t kMaxRandomLength = kMaxLag + 30;
// A 60-sample window starting at 64 of the 124 samples is compared with earlier ones starting at
// 54 down to 1. That makes 54 lags, 10 to 63 samples at 4 kHz.
constexpr size_t kCorrelationLength = 54;
constexpr size_t kDownsampledLength = 124;
constexpr size_t kUnvoicedAnalysisLength = 128;
constexpr size_t kNoiseLpcOrder = BackgroundNoise::kMaxLpcOrder;

int LeadingZeros(uint32_t value) { return 32 - SigProc_BitLength(value); }

// Linear cross-fade in Q15. step is 32768 / (overlap + 1) and down_start is 32768 - step, so the
// falling and rising weights add up to 32768 at each sample. At 8000 Hz the 5 falling weights are
// 27307, 21846, 16385, 10924 and 5463.
struct OverlapWindow {
  int16_t down_start;
  int16_t step;
};

OverlapWindow OverlapWindowFor(int fs_hz) {
  switch (fs_hz) {
    case 8000:
      return {27307, 5461};
    case 16000:
      return {29789, 2979};
    case 32000:
      return {31208, 1560};
    default:
      return {31711, 1057};
  }
}

// Fade-out increment (Q20) of the background noise after too many expands.
int BackgroundFadeIncrement(int fs_hz) {
  switch (fs_hz) {
    case 8000:
      return -32;
    case 16000:
      return -16;
    case 32000:
      return -8;
    default:
      return -5;
  }
}

}  // namespace

Expand::Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
               RandomVector* random_vector, StatisticsCalculator* statistics, int fs,
               size_t num_channels)
    : random_vector_(random_vector),
      sync_buffer_(sync_buffer),
      fs_hz_(fs),
      num_channels_(num_channels),
      background_noise_(background_noise),
      statistics_(statistics),
      overlap_length_(static_cast<size_t>(fs / 1600)),
      channel_parameters_(std::make_unique<ChannelParameters[]>(num_channels)) {
  Reset();
}

Expand::~Expand() = default;

// Makes the next Process start with a new analysis. The mute factors keep their old values until
// InitializeForAnExpandPeriod sets them, which is why Muted checks first_expand_.
void Expand::Reset() {
  first_expand_ = true;
  consecutive_expands_ = 0;
  max_lag_ = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    channel_parameters_[ch].expand_vector0.Clear();
    channel_parameters_[ch].expand_vector1.Clear();
  }
}

bool Expand::Muted() const {
  if (first_expand_ || stop_muting_) return false;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    if (channel_parameters_[ch].mute_factor != 0) return false;
  }
  return true;
}

// Direction 0 keeps the next UpdateLagIndex at index 0, the unmixed last period, and stop_muting_
// holds the level. The outage is logged in ms: 960 samples at 16000 Hz give 60, and the cap in
// Process limits it to 2000.
void Expand::SetParametersForNormalAfterExpand() {
  current_lag_index_ = 0;
  lag_index_direction_ = 0;
  stop_muting_ = true;
  const int samples_per_ms = fs_hz_ / 1000;
  statistics_->LogPacketOutage(
      static_cast<int>(static_cast<int32_t>(expand_duration_samples_) / samples_per_ms));
}

void Expand::SetParametersForMergeAfterExpand() {
  current_lag_index_ = -1;
  lag_index_direction_ = 1;
  stop_muting_ = true;
}

void Expand::InitializeForAnExpandPeriod() {
  current_lag_index_ = -1;
  lag_index_direction_ = 1;
  stop_muting_ = false;
  random_vector_->IncreaseSeedIncrement(1);
  consecutive_expands_ = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    // 16384 is 1.0 in Q14: the period starts fully voiced at full level, while the background
    // noise starts silent and can fade in as the speech fades out.
    channel_parameters_[ch].mute_factor = 16384;
    channel_parameters_[ch].current_voice_mix_factor = 16384;
    background_noise_->SetMuteFactor(ch, 0);
  }
}

// From -1 this walks 0, 1, 2, 1, 0, 1 and so on, which keeps the index inside expand_lags_ and
// varies the repeated period from block to block.
void Expand::UpdateLagIndex() {
  current_lag_index_ += lag_index_direction_;
  if (current_lag_index_ <= 0) {
    lag_index_direction_ = 1;
  } else if (current_lag_index_ >= 2) {
    lag_index_direction_ = -1;
  }
}

void Expand::GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector) {
  size_t samples_generated = 0;
  while (samples_generated < length) {
    const size_t block = std::min(length - samples_generated, RandomVector::kRandomTableSize);
    random_vector_->IncreaseSeedIncrement(seed_increment);
    random_vector_->Generate(block, &random_vector[samples_generated]);
    samples_generated += block;
  }
}

void Expand::Correlation(const int16_t* input, size_t input_length, int16_t* output) const {
  const size_t factor = static_cast<size_t>(fs_hz_ / 4000);
  const size_t filter_length = DspHelper::DownsampleFilterLength(fs_hz_);
  // The filter reads filter_length - 1 samples of history before the decimated block.
  const size_t block = kDownsampledLength * factor + filter_length - 1;
  int16_t downsampled[kDownsampledLength] = {0};
  DspHelper::DownsampleTo4kHz(input + input_length - block, block, kDownsampledLength, fs_hz_,
                              false, downsampled);

  // Shift by 16 - NormW32(max): 0 for a full-scale signal, a right shift for a quieter one.
  const int16_t max_value = SigProc_MaxAbsInt16C(downsampled, kDownsampledLength);
  SigProc_ShiftInt16(downsampled, downsampled, kDownsampledLength, 16 - SigProc_NormW32(max_value));

  int32_t correlation[kCorrelationLength];
  DspHelper::CrossCorrelationWithAutoShift(&downsampled[64], &downsampled[54], 60,
                                           kCorrelationLength, -1, correlation);
  const int32_t max_correlation = SigProc_MaxAbsInt32C(correlation, kCorrelationLength);
  // Brings the largest value below 2^13: a maximum of 1000000 has a norm of 11, is shifted by 7
  // and becomes 7812. This leaves room for the multiplication by 65536 in AnalyzeSignal.
  const int shift = max_correlation == 0 ? 18 : std::max(0, 18 - SigProc_NormW32(max_correlation));
  SigProc_ShiftInt32ToInt16(output, correlation, kCorrelationLength, shift);
}

// Works from coarse to fine: candidate lags come from the 4 kHz correlation, the choice among them
// from waveform distortion at the full rate, and the channel parameters from the chosen lags. It
// also writes the noise for the first block to random_vector, which must hold kMaxRandomLength
// samples.
void Expand::AnalyzeSignal(int16_t* random_vector) {
  const int fs_mult = fs_hz_ / 8000;
  const size_t m = static_cast<size_t>(fs_mult);
  const size_t signal_length = 256 * m;
  // A sync buffer shorter than the history is read as zeros before its start.
  std::vector<int16_t> history(signal_length, 0);
  const size_t available = std::min(signal_length, sync_buffer_->Size());
  // From data(): with an empty sync buffer the position is one past the end.
  (*sync_buffer_)[0].CopyTo(available, sync_buffer_->Size() - available,
                            history.data() + (signal_length - available));
  const int16_t* audio = history.data();

  InitializeForAnExpandPeriod();

  int16_t correlation[kCorrelationLength];
  Correlation(audio, signal_length, correlation);

  size_t peak_index[kNumCorrelationCandidates];
  int16_t peak_value[kNumCorrelationCandidates];
  DspHelper::PeakDetection(correlation, 51, kNumCorrelationCandidates, fs_mult, peak_index,
                           peak_value);
  // Correlation index 0 means lag 10 at 4 kHz, which is 20 samples at 8000 Hz and 40 at 16000 Hz.
  for (size_t& index : peak_index) index += 20 * m;

  size_t distortion_lag[kNumCorrelationCandidates];
  int32_t distortion[kNumCorrelationCandidates];
  int distortion_scale = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    // Search 4 * m samples to either side of the peak, inside the permitted lags: at 8000 Hz a
    // peak at 50 searches 46 to 54. The inner min keeps the unsigned subtraction from wrapping.
    const size_t min_index = std::max(20 * m, peak_index[i] - std::min(peak_index[i], 4 * m));
    const size_t max_index = std::min(120 * m - 1, peak_index[i] + 4 * m);
    distortion_lag[i] =
        DspHelper::MinDistortion(&audio[signal_length - kDistortionLength * m], min_index,
                                 max_index, kDistortionLength * m, &distortion[i]);
    // One shift for all candidates, set by the largest distortion, keeps them comparable after the
    // reduction to 16 bits.
    distortion_scale = std::max(16 - SigProc_NormW32(distortion[i]), distortion_scale);
  }
  int16_t distortion16[kNumCorrelationCandidates];
  SigProc_ShiftInt32ToInt16(distortion16, distortion, kNumCorrelationCandidates, distortion_scale);

  size_t best = 0;
  int32_t best_ratio = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    int32_t ratio;
    // Candidates are ranked by correlation per distortion. Zero distortion is a perfect match and
    // gets the largest ratio, unless the correlation is zero as well, as in silence.
    if (distortion16[i] > 0) {
      ratio = (int32_t{peak_value[i]} * 65536) / distortion16[i];
    } else {
      ratio = peak_value[i] == 0 ? 0 : 2147483647;
    }
    if (i == 0 || ratio > best_ratio) {
      best = i;
      best_ratio = ratio;
    }
  }

  const size_t distortion_lag_best = distortion_lag[best];
  const size_t correlation_lag_best = peak_index[best];
  max_lag_ = std::max(distortion_lag_best, correlation_lag_best);
  const size_t correlation_length = std::max(std::min(distortion_lag_best + 10, 120 * m), 60 * m);
  const size_t start_index = std::min(distortion_lag_best, correlation_lag_best);
  // Covers both lags and those between: 50 and 53 give 4 lags starting at 50. The int16_t cast
  // turns a wrapped unsigned difference into a negative number before abs.
  const size_t correlation_lags = static_cast<size_t>(
      std::abs(static_cast<int16_t>(distortion_lag_best - correlation_lag_best)) + 1);

  for (size_t ch = 0; ch < num_channels_; ++ch) {
    ChannelParameters& parameters = channel_parameters_[ch];

    // Scale against overflow of the correlations and energies below.
    const size_t span = correlation_length + start_index + correlation_lags;
    const int16_t signal_max = SigProc_MaxAbsInt16C(&audio[signal_length - span], span - 1);
    const int32_t signal_max_square = int32_t{signal_max} * signal_max;
    // Adds the bit counts of the largest square and of the length and shifts out what exceeds 31:
    // full scale (30 bits) over 60 samples (6 bits) gives 5.
    const int scale =
        std::max(0, (31 - SigProc_NormW32(signal_max_square)) +
                        (31 - SigProc_NormW32(static_cast<int32_t>(correlation_length))) - 31);

    std::vector<int32_t> lag_correlation(correlation_lags);
    const int16_t* recent = &audio[signal_length - correlation_length];
    SigProc_CrossCorrelationC(lag_correlation.data(), recent, recent - start_index,
                              correlation_length, correlation_lags, scale, -1);
    const size_t max_index = SigProc_MaxIndexInt32(lag_correlation.data(), correlation_lags);
    const size_t best_lag = max_index + start_index;
    int32_t max_correlation = lag_correlation[max_index];

    const int32_t energy1 = SigProc_DotProductWithScale(recent, recent, correlation_length, scale);
    const int32_t energy2 = SigProc_DotProductWithScale(recent - best_lag, recent - best_lag,
                                                        correlation_length, scale);

    int16_t correlation_coefficient = 0;
    if (energy1 > 0 && energy2 > 0) {
      int shift1 = std::max(16 - SigProc_NormW32(energy1), 0);
      const int shift2 = std::max(16 - SigProc_NormW32(energy2), 0);
      // The square root halves the combined shift, so the sum must be even. Shifting the
      // correlation by 14 minus that half then makes the quotient Q14.
      if ((shift1 + shift2) & 1) shift1 += 1;
      const int32_t square =
          SigProc_SqrtFloor(static_cast<int32_t>(static_cast<int16_t>(energy1 >> shift1)) *
                            static_cast<int16_t>(energy2 >> shift2));
      max_correlation = DspHelper::ShiftLeft(max_correlation, 14 - (shift1 + shift2) / 2);
      correlation_coefficient = static_cast<int16_t>(std::min<int32_t>(
          16384, SigProc_DivInt32ByInt16(max_correlation, static_cast<int16_t>(square))));
    }

    // Expand vectors: the last period and the one before it, levelled to equal energy.
    const size_t expansion_length = max_lag_ + overlap_length_;
    const int16_t* vector1 = &audio[signal_length - expansion_length];
    const int16_t* vector2 = vector1 - distortion_lag_best;
    const int32_t vector_energy1 =
        SigProc_DotProductWithScale(vector1, vector1, expansion_length, scale);
    const int32_t vector_energy2 =
        SigProc_DotProductWithScale(vector2, vector2, expansion_length, scale);
    int16_t amplitude_ratio;
    parameters.expand_vector0.Clear();
    parameters.expand_vector0.PushBack(vector1, expansion_length);
    parameters.expand_vector1.Clear();
    // The earlier period is levelled only when the energies are within a factor of 4.
    // amplitude_ratio is vector1 over vector2 in Q13: energies of 2.25 to 1 give a ratio of 18432
    // and a root of 12288, which is 1.5.
    if (vector_energy1 / 4 < vector_energy2 && vector_energy2 / 4 < vector_energy1) {
      const int t = std::max(16 - SigProc_NormW32(vector_energy2), 0);
      const int32_t ratio = SigProc_DivInt32ByInt16(DspHelper::ShiftLeft(vector_energy1, 13 - t),
                                                    static_cast<int16_t>(vector_energy2 >> t));
      amplitude_ratio = static_cast<int16_t>(SigProc_SqrtFloor(DspHelper::ShiftLeft(ratio, 13)));
      std::vector<int16_t> scaled(expansion_length);
      SigProc_AffineTransform(scaled.data(), vector2, amplitude_ratio, 4096, 13, expansion_length);
      parameters.expand_vector1.PushBack(scaled.data(), expansion_length);
    } else {
      parameters.expand_vector1.PushBack(vector1, expansion_length);
      // Outside that range the ratio is pinned to 2.0 or 0.5 and the last period serves as both
      // vectors; a silent earlier period counts as 0.5.
      amplitude_ratio =
          (vector_energy1 / 4 >= vector_energy2 && vector_energy2 != 0) ? 16384 : 4096;
    }

    expand_lags_[0] = distortion_lag_best;
    if (distortion_lag_best == correlation_lag_best) {
      expand_lags_[1] = expand_lags_[2] = distortion_lag_best;
    } else {
      const size_t sum = distortion_lag_best + correlation_lag_best;
      // The third entry is the average rounded towards the correlation lag: distortion lag 50 and
      // correlation lag 61 give 55, then 56. No entry exceeds max_lag_, which the unsigned
      // copy_position in Process depends on.
      expand_lags_[1] = sum / 2;
      expand_lags_[2] = distortion_lag_best > correlation_lag_best ? (sum - 1) / 2 : (sum + 1) / 2;
    }

    // AR model of the unvoiced part, from the last 20 ms behind zeros.
    std::vector<int16_t> lpc_input(kUnvoicedLpcOrder + kLpcAnalysisLength * m, 0);
    std::memcpy(&lpc_input[kUnvoicedLpcOrder], &audio[signal_length - kLpcAnalysisLength * m],
                sizeof(int16_t) * kLpcAnalysisLength * m);
    int32_t auto_correlation[kUnvoicedLpcOrder + 1];
    DspHelper::CrossCorrelationWithAutoShift(&lpc_input[kUnvoicedLpcOrder],
                                             &lpc_input[kUnvoicedLpcOrder], kLpcAnalysisLength * m,
                                             kUnvoicedLpcOrder + 1, -1, auto_correlation);
    int16_t reflection[kUnvoicedLpcOrder];
    const bool stable =
        auto_correlation[0] > 0 && SigProc_LevinsonDurbin(auto_correlation, parameters.ar_filter,
                                                          reflection, kUnvoicedLpcOrder) == 1;
    // 4096 is 1.0 in Q12: the filter then passes noise unshaped. Digital silence ends up here too,
    // because its energy is zero.
    if (!stable) {
      parameters.ar_filter[0] = 4096;
      std::fill(parameters.ar_filter + 1, parameters.ar_filter + kUnvoicedLpcOrder + 1, 0);
    }

    // One noise vector serves all channels, so it is made once. It must cover the first block,
    // whose lag is distortion_lag_best: lag 39 gives 108 samples, lag 40 gives 70, and lag 719
    // gives 749, within kMaxRandomLength.
    if (ch == 0) {
      const size_t noise_length =
          distortion_lag_best < 40 ? 2 * distortion_lag_best + 30 : distortion_lag_best + 30;
      const size_t from_table = std::min(noise_length, RandomVector::kRandomTableSize);
      std::memcpy(random_vector, RandomVector::kRandomTable, sizeof(int16_t) * from_table);
      if (noise_length > RandomVector::kRandomTableSize) {
        random_vector_->IncreaseSeedIncrement(2);
        random_vector_->Generate(noise_length - from_table, &random_vector[from_table]);
      }
    }

    std::memcpy(parameters.ar_filter_state, &audio[signal_length - kUnvoicedLpcOrder],
                sizeof(parameters.ar_filter_state));
    // Filtering the history with the prediction coefficients leaves the residual, whose level sets
    // the gain of the random excitation that Process sends through the inverse filter.
    int16_t unvoiced[kUnvoicedAnalysisLength];
    SigProc_FilterMAFastQ12(&audio[signal_length - kUnvoicedAnalysisLength], unvoiced,
                            parameters.ar_filter, kUnvoicedLpcOrder + 1, kUnvoicedAnalysisLength);

    int32_t unvoiced_max = SigProc_MaxAbsInt16C(unvoiced, kUnvoicedAnalysisLength);
    // A sample of -32768 has no int16 magnitude, so 32767 is taken as the next power of two.
    // prescale becomes 8 instead of 6, and 128 such squares stay below 2^31.
    if (unvoiced_max == 32767) unvoiced_max = 32768;
    const int prescale = std::max(0, 40 - 2 * LeadingZeros(static_cast<uint32_t>(unvoiced_max)));
    const int32_t unvoiced_energy =
        SigProc_DotProductWithScale(unvoiced, unvoiced, kUnvoicedAnalysisLength, prescale);
    // An odd gain_shift makes the halving below exact, as prescale is even. 7 accounts for the 128
    // samples and 13 for the scale of the random vector. With prescale 0, an energy of 12800 (RMS
    // 10) gives shift 15, gain 20480 = 10 * 2^11 and scale 24.
    int gain_shift = SigProc_NormW32(unvoiced_energy) - 3;
    if ((gain_shift & 1) == 0) gain_shift += 1;
    parameters.ar_gain =
        static_cast<int16_t>(SigProc_SqrtFloor(DspHelper::ShiftLeft(unvoiced_energy, gain_shift)));
    parameters.ar_gain_scale = static_cast<int16_t>(13 + (gain_shift + 7 - prescale) / 2);

    // Share of the voiced part: a cubic in the correlation coefficient.
    if (correlation_coefficient > 7875) {
      // The polynomial has Q12 coefficients and Q14 powers, so dividing by 4096 returns Q14: 8192
      // gives 5612, and 16384 gives 16424, clamped to 16384.
      const int32_t x1 = correlation_coefficient;
      const int32_t x2 = (x1 * x1 * 4) >> 16;
      const int32_t x3 = (x1 * x2 * 4) >> 16;
      const int32_t sum = 19931 * x1 - 16422 * x2 + 5776 * x3 - 5179 * 16384;
      int32_t factor = std::min<int32_t>(sum / 4096, 16384);
      parameters.voice_mix_factor = static_cast<int16_t>(std::max<int32_t>(factor, 0));
    } else {
      parameters.voice_mix_factor = 0;
    }

    // Mute slope: a rising signal (onset) fades faster.
    const int16_t ratio16 = amplitude_ratio;
    if (ratio16 >= 12289) {
      const int16_t denominator =
          static_cast<int16_t>((static_cast<int32_t>(static_cast<uint16_t>(ratio16)) *
                                static_cast<int32_t>(distortion_lag_best)) >>
                               8);
      const int32_t t = SigProc_DivInt32ByInt16((int32_t{ratio16} - 8192) << 12, denominator);
      parameters.mute_slope = ratio16 > 14746 ? (t + 1) / 2 : (t + 4) / 8;
      parameters.onset = true;
    } else {
      // The slope is Q20 per sample: a ratio of 6144 (0.75) at lag 64 gives 4096, a quarter of
      // full level over one lag. Ratios from 1.0 to 1.5 make it negative here; the cases below
      // raise it to at least 0.
      parameters.mute_slope = SigProc_DivInt32ByInt16((8192 - int32_t{ratio16}) * 128,
                                                      static_cast<int16_t>(distortion_lag_best));
      if (parameters.voice_mix_factor <= 13107) {
        parameters.mute_slope = std::max(parameters.mute_slope, 5243 / fs_mult);
      } else if (ratio16 >= 8029) {
        parameters.mute_slope = 0;
      }
      parameters.onset = false;
    }
  }
}

// buffer holds kNoiseLpcOrder samples of filter memory followed by the output, because the
// recursive filter reads its own earlier output. The state is taken from background_noise_ and
// returned to it, so successive blocks continue one noise signal.
void Expand::GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int mute_slope,
                                     bool too_many_expands, size_t num_noise_samples,
                                     int16_t* buffer) {
  int16_t* noise = &buffer[kNoiseLpcOrder];
  if (!background_noise_->initialized()) {
    std::fill(noise, noise + num_noise_samples, 0);
    return;
  }
  std::memcpy(buffer, background_noise_->FilterState(channel), sizeof(int16_t) * kNoiseLpcOrder);
  const int shift = background_noise_->ScaleShift(channel);
  const int32_t offset = shift > 1 ? int32_t{1} << (shift - 1) : 0;
  std::vector<int16_t> excitation(num_noise_samples);
  SigProc_AffineTransform(excitation.data(), random_vector, background_noise_->Scale(channel),
                          offset, shift, num_noise_samples);
  SigProc_FilterARFastQ12(excitation.data(), noise, background_noise_->Filter(channel),
                          kNoiseLpcOrder + 1, num_noise_samples);
  background_noise_->SetFilterState(channel, &noise[num_noise_samples - kNoiseLpcOrder],
                                    kNoiseLpcOrder);

  constexpr int kModeFade = 1;
  constexpr int kModeOff = 2;
  const int mode = background_noise_->mode();
  int16_t gain = background_noise_->MuteFactor(channel);
  // The noise fades out after too many expands, holds its gain, or fades in at the slope with
  // which the speech fades out. At full gain outside the first case it passes unchanged.
  if (gain > 0 && too_many_expands && mode == kModeFade) {
    DspHelper::UnmuteSignal(noise, num_noise_samples, &gain, BackgroundFadeIncrement(fs_hz_),
                            noise);
  } else if (gain < 16384) {
    if ((mode == kModeFade && too_many_expands) || stop_muting_ || mode == kModeOff) {
      for (size_t i = 0; i < num_noise_samples; ++i)
        noise[i] = static_cast<int16_t>((gain * noise[i] + 8192) >> 14);
    } else {
      DspHelper::UnmuteSignal(noise, num_noise_samples, &gain, mute_slope, noise);
    }
  }
  background_noise_->SetMuteFactor(channel, gain);
}

int Expand::Process(AudioMultiVector* output) {
  const int fs_mult = fs_hz_ / 8000;
  int16_t random_vector[kMaxRandomLength];

  if (first_expand_) {
    AnalyzeSignal(random_vector);
    first_expand_ = false;
    expand_duration_samples_ = 0;
  } else {
    GenerateRandomVector(2, max_lag_, random_vector);
  }

  UpdateLagIndex();
  const size_t current_lag = expand_lags_[current_lag_index_];
  const size_t copy_length = current_lag + overlap_length_;
  // Takes the end of the vectors: max_lag_ 60, lag 50 and overlap 5 select samples 10 to 64 of 65.
  // The leading overlap part serves the smoothing, the rest the new block.
  const size_t copy_position = max_lag_ - current_lag;

  const int bits = SigProc_BitLength(static_cast<uint32_t>(max_lag_));
  // A max_lag_ of 80 has 7 bits and gives 64, so going from 16384 to 0 takes 256 samples. An
  // increment of 0 freezes the mix.
  const int16_t mix_increment =
      stop_muting_ ? 0 : static_cast<int16_t>(256 >> std::max(bits - 5, 0));
  const OverlapWindow window = OverlapWindowFor(fs_hz_);

  int16_t voiced_storage[kMaxLag + kMaxOverlap];
  int16_t unvoiced_memory[kUnvoicedLpcOrder + kMaxLag];
  int16_t scaled_random[kMaxLag];
  int16_t mixed[kMaxLag];
  int16_t noise_buffer[kNoiseLpcOrder + kMaxLag];
  int16_t* unvoiced = &unvoiced_memory[kUnvoicedLpcOrder];

  for (size_t ch = 0; ch < num_channels_; ++ch) {
    ChannelParameters& parameters = channel_parameters_[ch];

    // Voiced part: the last period, or a mix of it and the one before, over the chosen lag.
    if (current_lag_index_ == 0) {
      parameters.expand_vector0.CopyTo(copy_length, copy_position, voiced_storage);
    } else {
      std::vector<int16_t> v0(copy_length), v1(copy_length);
      parameters.expand_vector0.CopyTo(copy_length, copy_position, v0.data());
      parameters.expand_vector1.CopyTo(copy_length, copy_position, v1.data());
      if (current_lag_index_ == 1) {
        SigProc_ScaleAndAddWithRoundC(v0.data(), 3, v1.data(), 1, 2, voiced_storage, copy_length);
      } else {
        SigProc_ScaleAndAddWithRoundC(v0.data(), 1, v1.data(), 1, 1, voiced_storage, copy_length);
      }
    }
    const int16_t* voiced = &voiced_storage[overlap_length_];

    // Smooth the join with what was last played.
    if (parameters.mute_factor > 819 && parameters.current_voice_mix_factor > 8192) {
      AudioVector& history = (*sync_buffer_)[ch];
      const size_t start = history.Size() - std::min(history.Size(), overlap_length_);
      int32_t w_down = window.down_start;
      int32_t w_up = window.step;
      for (size_t i = 0; i + start < history.Size(); ++i) {
        const int32_t voiced_sample = (parameters.mute_factor * voiced_storage[i]) >> 14;
        history[start + i] = static_cast<int16_t>(
            (history[start + i] * w_down + voiced_sample * w_up + 16384) >> 15);
        w_down -= window.step;
        w_up += window.step;
      }
    }

    // Unvoiced part: AR-filtered noise.
    const int gain_shift = parameters.ar_gain_scale;
    const int32_t offset = gain_shift > 0 ? int32_t{1} << (gain_shift - 1) : 0;
    for (size_t i = 0; i < current_lag; ++i) {
      scaled_random[i] = static_cast<int16_t>(
          DspHelper::ShiftLeft(parameters.ar_gain * random_vector[i] + offset, -gain_shift));
    }
    std::memcpy(unvoiced_memory, parameters.ar_filter_state, sizeof(parameters.ar_filter_state));
    SigProc_FilterARFastQ12(scaled_random, unvoiced, parameters.ar_filter, kUnvoicedLpcOrder + 1,
                            current_lag);
    std::memcpy(parameters.ar_filter_state, &unvoiced[current_lag - kUnvoicedLpcOrder],
                sizeof(parameters.ar_filter_state));

    // Cross-fade from voiced towards the voicing of the analysis.
    const int difference = parameters.current_voice_mix_factor - parameters.voice_mix_factor;
    const size_t fade_length =
        difference < 0 ? current_lag
                       : std::min(static_cast<size_t>(difference >> (13 - bits)), current_lag);
    DspHelper::CrossFade(voiced, unvoiced, fade_length, &parameters.current_voice_mix_factor,
                         mix_increment, mixed);
    if (fade_length < current_lag) {
      // Sets the exact target, since the shifted step count drops a remainder; a zero increment
      // keeps the current mix instead.
      if (mix_increment != 0) parameters.current_voice_mix_factor = parameters.voice_mix_factor;
      const int16_t unvoiced_share =
          static_cast<int16_t>(16384 - parameters.current_voice_mix_factor);
      SigProc_ScaleAndAddWithRoundC(voiced + fade_length, parameters.current_voice_mix_factor,
                                    unvoiced + fade_length, unvoiced_share, 14, mixed + fade_length,
                                    current_lag - fade_length);
    }

    // From the fourth expand on the fade is at least 0.1 % per sample at 8000 Hz, and from the
    // eighth 0.2 %, so even sound held with slope 0 fades out.
    if (consecutive_expands_ == 3) {
      parameters.mute_slope = std::max(parameters.mute_slope, 1049 / fs_mult);
    }
    if (consecutive_expands_ == 7) {
      parameters.mute_slope = std::max(parameters.mute_slope, 2097 / fs_mult);
    }

    // The first block of an onset keeps its level. Otherwise mute_factor resumes the level of the
    // last block, MuteSignal ramps down within this one, and gain becomes the level at its end:
    // lag 80 with slope 5243 takes 16384 to 9703.
    if (consecutive_expands_ != 0 || !parameters.onset) {
      for (size_t i = 0; i < current_lag; ++i)
        mixed[i] = static_cast<int16_t>((parameters.mute_factor * mixed[i] + 8192) >> 14);
      if (!stop_muting_) {
        DspHelper::MuteSignal(mixed, parameters.mute_slope, current_lag);
        int16_t gain = static_cast<int16_t>(
            16384 - ((static_cast<int64_t>(current_lag) * parameters.mute_slope + 8192) >> 6));
        gain = static_cast<int16_t>((gain * parameters.mute_factor + 8192) >> 14);
        // Rounding can hold a small factor in place: 1 times 9703 in Q14 rounds back to 1. It is
        // then forced to 0, which Muted waits for.
        parameters.mute_factor =
            (consecutive_expands_ > 3 && gain >= parameters.mute_factor) ? 0 : gain;
      }
    }

    GenerateBackgroundNoise(random_vector, ch, parameters.mute_slope,
                            consecutive_expands_ >= kMaxConsecutiveExpands, current_lag,
                            noise_buffer);
    for (size_t i = 0; i < current_lag; ++i)
      mixed[i] = static_cast<int16_t>(mixed[i] + noise_buffer[kNoiseLpcOrder + i]);

    if (ch == 0) output->EnsureSize(current_lag);
    if (ch < output->Channels()) (*output)[ch].OverwriteAt(mixed, current_lag, 0);
  }

  // Saturating keeps the too-many-expands condition true for the rest of the loss. The duration is
  // likewise capped, at 2 seconds of samples.
  consecutive_expands_ = std::min(consecutive_expands_ + 1, kMaxConsecutiveExpands);
  expand_duration_samples_ =
      std::min(expand_duration_samples_ + output->Size(), static_cast<size_t>(2 * fs_hz_));
  return 0;
}

std::unique_ptr<Expand> ExpandFactory::Create(BackgroundNoise* background_noise,
                                              SyncBuffer* sync_buffer, RandomVector* random_vector,
                                              StatisticsCalculator* statistics, int fs,
                                              size_t num_channels) const {
  return std::make_unique<Expand>(background_noise, sync_buffer, random_vector, statistics, fs,
                                  num_channels);
}

}  // namespace rtcore_qos
