// Single-channel frequency-domain noise suppressor for the low band (16 kHz sampling at most).
// The noise spectrum comes from three staggered quantile estimators, a white/pink model during
// start-up and a speech-probability-weighted update; the speech probability comes from three
// features (likelihood ratio, spectral flatness, difference from the pause spectrum) whose
// thresholds are learned from histograms. A decision-directed Wiener gain with overlap-add
// synthesis suppresses band 0; upper bands (32 and 48 kHz input) get one scalar gain.
//
// Per block the owner calls nscore_analyze (band 0 before echo cancellation) and then
// nscore_proc (all bands). A state belongs to one caller; all arrays live inside it, so
// nothing is allocated after nscore_create.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_DENOISE_NS_CORE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_DENOISE_NS_CORE_H_

#include <cstddef>
#include <cstdint>

namespace pelmor_apm {

constexpr int kNsMaxBins = 257;
constexpr int kNsMaxAnaLen = 512;
constexpr int kNsMaxUpperBands = 2;
constexpr int kNsEstimators = 3;
constexpr int kNsHistogramBins = 1000;

struct NsCoreState {
  int32_t rate;
  size_t blockLen;
  size_t anaLen;
  size_t bins;
  int32_t policy;
  const float* window;

  float analysis_buffer[kNsMaxAnaLen];
  float data_buffer[kNsMaxAnaLen];
  float synthesis_buffer[kNsMaxAnaLen];
  float upper_buffer[kNsMaxUpperBands][kNsMaxAnaLen];

  // Quantile estimators.
  float density[kNsEstimators][kNsMaxBins];
  float log_quantile[kNsEstimators][kNsMaxBins];
  float quantile[kNsMaxBins];
  float held_quantile[kNsMaxBins];  // kept across nscore_cfg
  int32_t counter[kNsEstimators];
  int32_t update_count;

  float smoothed_gain[kNsMaxBins];
  float overdrive;
  float gain_floor;
  int32_t music_mode;

  // Work table of the shared real transform.
  size_t fft_ip[2];
  float fft_w[kNsMaxAnaLen / 2];

  int32_t block_counter;  // analysed non-silent blocks, -1 after configuration
  int32_t update_window;
  int32_t update_countdown;

  // Prior model.
  float lr_threshold;
  float flatness_threshold;
  float difference_threshold;
  float lr_weight;
  float flatness_weight;
  float difference_weight;

  float noise[kNsMaxBins];
  float prev_noise[kNsMaxBins];
  float prev_analyzed_magnitude[kNsMaxBins];
  float prev_processed_magnitude[kNsMaxBins];
  float log_lr_avg[kNsMaxBins];
  float pause_magnitude[kNsMaxBins];
  float speech_prob[kNsMaxBins];
  float initial_magnitude_sum[kNsMaxBins];
  float parametric_noise[kNsMaxBins];

  float prior_speech_prob;
  float flatness;
  float lr_mean;
  float difference;
  float difference_normaliser;
  float energy_accum;
  float signal_energy;
  float magnitude_sum;
  float white_noise_level;
  float pink_numerator;
  float pink_exponent;

  // The spectrum nscore_analyze took of analysis_buffer (anaLen samples, 0 for none), which
  // nscore_proc takes over when its own buffer holds the same samples, as it does when
  // nothing changed the band between the two calls.
  size_t analysed_len;
  float analysed_energy;
  float analysed_real[kNsMaxBins];
  float analysed_imag[kNsMaxBins];
  float analysed_magnitude[kNsMaxBins];

  int32_t hist_lr[kNsHistogramBins];
  int32_t hist_flatness[kNsHistogramBins];
  int32_t hist_difference[kNsHistogramBins];
  int32_t music_counter;  // policy 1; kept across nscore_cfg
};

// Zero-filled state, or null when memory is short. Release with free().
NsCoreState* nscore_create();
// 0, or -1 for a null state or a rate other than 8000, 16000, 32000, 48000 (state untouched).
// Leaves 20 ms blocks at 16, 32 and 48 kHz.
int nscore_cfg(NsCoreState* state, int rate);
// 0, or -1 for a policy outside 0..3 (nothing changed).
int nscore_set_policy(NsCoreState* state, int policy);
int nscore_get_policy(const NsCoreState* state);
// Non-zero: 320-sample blocks, else 160; no effect at 8 kHz. Clears no history.
void nscore_set_frame_mode(NsCoreState* state, int on);
// `block` holds blockLen samples of band 0; the flags come from the level activity detector
// and the music classifier.
void nscore_analyze(NsCoreState* state, const float* block, int activity, int music_held,
                    int music_now);
// in_bands[0..num_bands) hold blockLen samples each; out_bands receive blockLen samples each
// (may alias in_bands).
void nscore_proc(NsCoreState* state, const float* const* in_bands, int num_bands,
                 float* const* out_bands);
// Shifts buffer[block_len..ana_len) to the front and appends the block (zeros for null).
void nscore_update_buffer(const float* block, size_t block_len, size_t ana_len, float* buffer);
// Forward real transform of `data` (in place) split into real/imag parts and magnitude + 1.
void nscore_spectrum(NsCoreState* state, float* data, size_t ana_len, size_t bins, float* real,
                     float* imag, float* magnitude);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_DENOISE_NS_CORE_H_
