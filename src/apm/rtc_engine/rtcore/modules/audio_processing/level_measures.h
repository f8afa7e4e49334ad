// Level-based activity detection, the overlapped analysis window and the DC remover.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_LEVEL_MEASURES_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_LEVEL_MEASURES_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/noise_level.h"

namespace pelmor_apm {

// Activity from the frame's mean envelope level against a threshold above the tracked noise
// floor, with a hangover that lets the threshold slide down over 10 frames after activity.
struct LevelVadState {
  NoiseFloorState noise_level;
  int32_t active;
  float last_peak;
  float last_mean;
  int32_t hangover;
  float boostnoiseThreshold;
  int32_t channels;  // set by the owner before configuration
  int32_t rate;
};

// Threshold -56 dB (echo delay alignment, adaptive canceller); _ns: -36 dB (noise
// suppression). 0, or -1 for a channel count other than 1 or 2.
int levelvad_cfg(LevelVadState* vad);
int levelvad_cfg_ns(LevelVadState* vad);
void levelvad_reset(LevelVadState* vad);
// 1 for activity, else 0.
int levelvad_proc(LevelVadState* vad, const int16_t* samples, int count);

constexpr int WIN_MAX = 2048;
constexpr int OVERLAP_MAX = 2047;
enum WindowType { kWindowHann = 0, kWindowHamming = 1, kWindowTriangular = 2 };

struct OverlapWindowState {
  int16_t history[OVERLAP_MAX];
  float work[OVERLAP_MAX];
  float window[WIN_MAX];
  int32_t N;
  int32_t Offset;  // new samples per call
  int32_t type;
};

// Fatal checks on the configuration, then builds the window.
void winopt_cfg(OverlapWindowState* state);
void winopt_reset(OverlapWindowState* state);
// `input` holds Offset new samples; out[0..N) = window x (history, input).
void winopt_proc(OverlapWindowState* state, const int16_t* input, float* out);

struct DcRemoverState {
  float dc[2];
  int32_t samples_20ms;
  int32_t channels;  // 1 mono, 2 interleaved stereo
  int32_t rate;
};

void rmdc_reset(DcRemoverState* dc);
void rmdc_cfg(DcRemoverState* dc);
// estimate = 0.9 estimate + 0.1 frame mean (per channel); out = in - estimate, clamped and
// truncated toward zero. In place allowed.
void rmdc_proc(DcRemoverState* dc, const int16_t* in, int count, int16_t* out);
void rmdc_procf(DcRemoverState* dc, const float* in, int count, float* out);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_LEVEL_MEASURES_H_
