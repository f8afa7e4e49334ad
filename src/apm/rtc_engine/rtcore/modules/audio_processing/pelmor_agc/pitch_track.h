// Voice pitch tracker: per 10 ms of 16 kHz capture, the pitch period in milliseconds, 0 when
// the frame is unvoiced. A band-energy voice activity detector sets the voicing threshold; the
// frame is whitened by an order-10 LPC analysis filter and searched for its pitch lag by
// normalised correlation, coarse at 4 kHz and refined at 16 kHz per 5 ms subframe.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_PITCH_TRACK_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_PITCH_TRACK_H_

#include <cstdint>

namespace pelmor_apm {

constexpr int kPitchBufferLength = 960;
constexpr int kPitchVadBands = 4;

// Band-energy voice activity detector: speech activity (Q8, 0..255) and spectral tilt (Q15).
struct PitchVadState {
  int32_t noise_bias[kPitchVadBands];
  int32_t noise_level[kPitchVadBands];
  int32_t counter;
  int32_t smoothed_nrg_ratio[kPitchVadBands];  // Q8
  float filter_state[4];
  int32_t speech_activity;  // Q8
  int32_t input_tilt;       // Q15
};

struct PitchTrackState {
  int32_t initialised;
  int32_t frame_length;   // 160
  int32_t fs_khz;         // 16
  int32_t prev_unvoiced;  // 0 voiced, 1 unvoiced
  int8_t prev_contour;
  int32_t lags[2];
  float ltp_corr;
  float buffer[kPitchBufferLength];
  PitchVadState vad;
};

// Sets the initial values once (a second call does nothing); returns 0.
int pitchtrack_init(PitchTrackState* state);
// One frame of 160 samples at 16 kHz; writes the pitch period in ms (0 when unvoiced).
void pitchtrack_proc(const int16_t* samples, float* pitch_ms, PitchTrackState* state);

// The steps, for the tests.
// Speech activity (Q8) and tilt (Q15) of one 10 ms frame at 16 kHz.
void pitch_vad_proc(PitchVadState* vad, const int16_t* samples, int count);
// Reflection coefficients from autocorrelation r[0..order] (Schur); returns the prediction
// error energy.
float pitch_schur(float* reflection, const float* r, int order);
// LPC coefficients a[0..order) (prediction x[n] ~ sum a[k] x[n-1-k]) from reflections.
void pitch_k2a(float* a, const float* reflection, int order);
// Pitch search on a whitened signal of 2 subframes of 5 ms (80 samples) with 18 ms of history
// before them; `frame` points at the first subframe. 0 voiced (lags written, in samples at
// 16 kHz), 1 unvoiced (lags 0). `ltp_corr` carries the normalised correlation across frames.
int pitch_analysis_core(const float* frame, int* lags, int16_t* lag_index, int8_t* contour_index,
                        float* ltp_corr, int prev_lag, float search_threshold1,
                        float search_threshold2, int fs_khz, int complexity, int nb_subframes);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AGC_PITCH_TRACK_H_
