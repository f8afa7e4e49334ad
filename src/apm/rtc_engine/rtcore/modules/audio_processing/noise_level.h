// Noise floor of the capture in dBFS from per-frame envelope maxima: the floor falls at once
// (to no lower than -80 dB) and rises by at most 7 dB per window of frames; loud frames well
// above a floor that is already above the speech threshold are not counted.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_NOISE_LEVEL_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_NOISE_LEVEL_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/envelope.h"

namespace pelmor_apm {

constexpr int NOISE_UP_THRESHOLD_MAX = 200;
constexpr int kNoiseFloorConfigError = -1;

struct NoiseFloorState {
  EnvelopeState env;
  float noise;  // dB
  int32_t index;
  float history[NOISE_UP_THRESHOLD_MAX];
  int32_t noiseupthreshold;   // frames per rise window, 1..200 (the AGC uses 100)
  float boostnoiseThreshold;  // dB, strictly between -60 and -35
  int32_t channels;           // 1 or 2
};

// Configures the follower (16000 Hz, 300 ms release) and the threshold -56 dB for the
// owner-set `channels` and `noiseupthreshold`. 0, or -1 for a channel count other than 1 or 2
// or a window outside 1..200.
int noisefloor_cfg(NoiseFloorState* state);
// The same at `rate` with `threshold` (the level activity detector's variant).
int noisefloor_configure(NoiseFloorState* state, int rate, float threshold);
// noise 0 dB, window and history cleared, follower at -150 dB.
void noisefloor_reset(NoiseFloorState* state);
// Updates the floor from one frame of `count` samples (interleaved for stereo).
void GetNoiseLevel_proc(NoiseFloorState* state, const int16_t* samples, int count);
// The update rule; returns 1 when `noise` changed, else 0.
int estnoise_db(float* noise, int32_t* index, float* history, int window_frames, float frame_max,
                float boostnoise_threshold);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_NOISE_LEVEL_H_
