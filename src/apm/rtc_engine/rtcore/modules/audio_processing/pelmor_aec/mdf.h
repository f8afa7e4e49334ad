// Multi-delay block frequency-domain adaptive echo canceller. The far end, split into M blocks
// of n samples, is filtered in the frequency domain by an adaptive filter of M*n taps whose
// output, the echo estimate, is subtracted from the microphone. Adaptation is proportionate over
// blocks; its step follows the estimated residual-to-error ratio. Besides the output the state
// keeps the histories and statistics the residual-echo estimators read, the dominant filter
// block, an echo score and a reset counter; the canceller resets itself when it diverges.
//
// One microphone and one loudspeaker. Not thread-safe: one caller per state; creations must
// not overlap processing on other threads (the kernel table is chosen once per process).
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_H_

#include <cstdint>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/envelope.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/level_measures.h"

namespace pelmor_apm {

// speex_echo_ctl requests.
enum EchoCtl {
  kEchoGetFrameSize = 3,
  kEchoSetSamplingRate = 24,
  kEchoGetSamplingRate = 25,
  kEchoGetImpulseResponseSize = 27,
  kEchoGetImpulseResponse = 29,
  kEchoGetLeak = 30,
  kEchoGetResetFlag = 31,
  kEchoGetAdapted = 32,
  kEchoGetDominantBlock = 33,
  kEchoGetResetCount = 34,
  kEchoGetFarBuffer = 35,
  kEchoSetBlocks = 36,
  kEchoSetFarCountdown = 37,
  kEchoGetFarReady = 38,
  kEchoSetResidualMode = 39,
};

// Fields of the spectral residual echo estimator (mdf_residual_spectral).
struct SpectralResidualState {
  float erle;
  float lo_sum1, lo_sum2, fb_sum1, fb_sum2;
  std::vector<float> D, P, D2, P2;  // n + 1
  std::vector<float> mag_ref;       // 2n: previous and current |reference|
  float far_mag;
  int32_t countdown;
  int32_t act_window;
  int32_t ready;
  int32_t dt_count;
  float mode3_count;
  float prev_r1, prev_coh_or, prev_r2, prev_coh_nr;
  float floor_power;
  float floor_db;
  int32_t hold_count;
  int32_t hold_flag;
  std::vector<float> peak_hold, first_stage;  // n + 1
  // Smoothed spectra over n + 1 bins (re/im pairs for the cross spectra).
  std::vector<float> s_nn, s_oo, s_rr, s_nr, s_or;
  std::vector<float> s_vv, s_rr2, s_vr;
  EnvelopeState level;
  LevelVadState vad;
  int32_t far_active;
  int32_t hangover;
  int32_t forced;
};

struct EchoState {
  int32_t frame_size;   // n
  int32_t window_size;  // N = 2n
  int32_t M;
  int32_t M_created;
  int32_t cancel_count;
  int32_t adapted;
  int32_t saturated;
  int32_t screwed_up;  // divergence count
  int32_t C, K;
  int32_t sampling_rate;
  float spec_average, beta0, beta_max, sum_adapt, leak_estimate;
  float notch_radius;

  std::vector<float> near_hist;                  // 2n
  std::vector<float> e;                          // N
  std::vector<float> far_hist;                   // 2n
  std::vector<float> echo_hist;                  // 2n, filter output
  std::vector<float> echo_de;                    // 2n, de-emphasised and rounded
  std::vector<float> out_hist;                   // 2n
  std::vector<float> x;                          // N, far time buffer
  std::vector<float> X;                          // N * (M + 1), newest block first
  std::vector<float> input;                      // n, pre-emphasised near
  std::vector<float> y;                          // N
  std::vector<float> last_y;                     // N
  std::vector<float> Y, E;                       // N
  std::vector<float> PHI;                        // N
  std::vector<float> W;                          // N * M
  std::vector<float> power, err_power, power_1;  // n + 1
  std::vector<float> Rf, Yf, Xf, Eh, Yh;         // n + 1
  float Pey, Pyy;
  std::vector<float> window;  // N
  std::vector<float> prop;    // M
  std::vector<float> wtmp;    // N
  float memX, memD, memE, memDe;
  float preemph;
  float ERs, RERs, score;
  ApmFftTable fft;
  void* spx;  // dependency real FFT of size N
  int32_t reset_flag;
  int32_t reset_count;
  int32_t dominant;
  float c1s, c2s;
  SpectralResidualState sr;
  int32_t residual_mode;
};

// Null for a frame size that is not a power of two from 2 to 256, a filter length below one
// frame, or microphone/loudspeaker counts other than 1.
EchoState* speex_echo_create(int frame_size, int filter_length, int nb_mic, int nb_speakers);
void speex_echo_destroy(EchoState* st);
void speex_echo_reset(EchoState* st);
void speex_echo_process(EchoState* st, const int16_t* near, const int16_t* far, int16_t* out,
                        int* dominant);
// 0, or -1 for an unknown request (warning on standard error) or a refused value.
int speex_echo_ctl(EchoState* st, int request, void* ptr);
void speex_echo_get_estimate(const EchoState* st, float* estimate, float* deemphasised);
float speex_echo_get_score(const EchoState* st);
// Residual echo per bin (n + 1 values) from the echo estimate and the coherences (mode 6).
void mdf_residual_correlation(EchoState* st, float* residual);
// Residual echo per bin (n + 1 values) from the spectral estimator (modes 0, 3, 5).
void mdf_residual_spectral(EchoState* st, float* residual, const int16_t* frame,
                           const float* noise);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_H_
