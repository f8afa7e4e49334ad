// Residual echo suppression after the adaptive echo canceller: per frame it takes a residual
// echo estimate from the linked canceller (spectral estimator in modes 0, 3 and 5, correlation
// estimator in mode 6), derives signal-to-echo ratios on 24 Bark bands and applies a spectral
// gain per bin, with one frame of overlap-add latency. It also tracks the background noise, a
// frame speech probability with a simple activity decision, and an optional gain control.
//
// Created with its frame size and rate; mode and canceller link are set by requests before
// use. Not thread-safe: one caller per state.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_PREPROCESS_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_PREPROCESS_H_

#include <cstdint>
#include <vector>

namespace pelmor_apm {

struct EchoState;

enum PreprocessCtl {
  kPreprocessSetDenoise = 0,
  kPreprocessGetDenoise = 1,
  kPreprocessSetAgc = 2,
  kPreprocessGetAgc = 3,
  kPreprocessSetVad = 4,
  kPreprocessGetVad = 5,
  kPreprocessSetAgcLevel = 6,
  kPreprocessGetAgcLevel = 7,
  kPreprocessSetDereverb = 8,
  kPreprocessGetDereverb = 9,
  kPreprocessSetProbStart = 14,
  kPreprocessGetProbStart = 15,
  kPreprocessSetProbContinue = 16,
  kPreprocessGetProbContinue = 17,
  kPreprocessSetNoiseSuppress = 18,
  kPreprocessGetNoiseSuppress = 19,
  kPreprocessSetEchoSuppress = 20,
  kPreprocessGetEchoSuppress = 21,
  kPreprocessSetEchoSuppressActive = 22,
  kPreprocessGetEchoSuppressActive = 23,
  kPreprocessSetEchoState = 24,
  kPreprocessGetEchoState = 25,
  kPreprocessSetAgcIncrement = 26,
  kPreprocessGetAgcIncrement = 27,
  kPreprocessSetAgcDecrement = 28,
  kPreprocessGetAgcDecrement = 29,
  kPreprocessSetAgcMaxGain = 30,
  kPreprocessGetAgcMaxGain = 31,
  kPreprocessGetAgcLoudness = 33,
  kPreprocessGetAgcGain = 35,
  kPreprocessGetPsdSize = 37,
  kPreprocessGetPsd = 39,
  kPreprocessGetNoisePsdSize = 41,
  kPreprocessGetNoisePsd = 43,
  kPreprocessGetProb = 45,
  kPreprocessSetAgcTarget = 46,
  kPreprocessGetAgcTarget = 47,
  kPreprocessGetGains = 48,
  kPreprocessSetResidualMode = 49,
};

constexpr int kPreprocessBands = 24;

struct FilterBank {
  std::vector<int32_t> bank_left, bank_right;  // per bin
  std::vector<float> filter_left, filter_right;
  int32_t nb_banks;
  int32_t len;
};

struct PreprocessState {
  int32_t frame_size;
  int32_t ps_size;
  int32_t sampling_rate;
  int32_t nbands;
  FilterBank bank;
  int32_t denoise_enabled;
  int32_t vad_enabled;
  int32_t dereverb_enabled;
  float speech_prob_start;
  float speech_prob_continue;
  int32_t noise_suppress;
  int32_t echo_suppress;
  int32_t echo_suppress_active;
  EchoState* echo_state;
  float speech_prob;
  std::vector<float> frame, ft, ps, gain, window, noise, old_ps, gain2, prior, post, S, Smin, Stmp,
      zeta, echo_noise, residual_echo, inbuf, outbuf;
  std::vector<int32_t> update_prob;
  int32_t agc_enabled;
  float agc_level;
  float loudness_accum;
  std::vector<float> loudness_weight;
  float loudness;
  float agc_gain;
  float max_gain;
  float max_increase_step;
  float max_decrease_step;
  float prev_loudness;
  float init_max;
  int32_t nb_adapt;
  int32_t was_speech;
  int32_t min_count;
  void* fft;
  int32_t residual_mode;
};

// Null for a frame size that is not a power of two from 2 to 1024 or a rate of 0 or less.
PreprocessState* speex_preprocess_create(int frame_size, int sampling_rate);
void speex_preprocess_destroy(PreprocessState* st);
// Processes one frame in place; 1 for speech (always 1 with activity detection off), else 0.
int speex_preprocess_process(PreprocessState* st, int16_t* x);
// 0, or -1 for an unknown request (warning on standard error).
int speex_preprocess_ctl(PreprocessState* st, int request, void* ptr);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_PREPROCESS_H_
