// Pitch estimator for 160-sample frames at 8000 Hz (normalised autocorrelation over three lag
// ranges) and the run-length detector that accepts a lag only when it is consistent with its
// neighbours. The howling detector uses both to tell moving speech pitch from a steady howl.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PITCH_ESTIMATOR_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PITCH_ESTIMATOR_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/filters.h"

namespace pelmor_apm {

constexpr int kPitchFrame = 160;

struct PitchEstimator {
  float strength;
  FilterState prefilter1;           // 5th-order direct-form IIR
  FilterState prefilter2;           // moving average of 9
  int16_t frames[2 * kPitchFrame];  // previous filtered frame, then the current one
  int32_t enabled;
  float energy_threshold_db;
  float strength_threshold;
};

void pitch_reset(PitchEstimator* pe);
void pitch_cfg(PitchEstimator* pe);
// Lag in samples, 0 for no pitch. `count` other than 160 is a fatal programming error.
int pitch_proc(PitchEstimator* pe, const int16_t* frame, int count);

struct RunDetector {
  int32_t history[6];
  int32_t results[50];
  int32_t tolerance;
  int32_t window_sum;
  int32_t run_length;
  float last_output;
  int32_t averaged;
  float mean;
  // Look-back, guard count, window length, minimum run, largest rise, largest fall, largest
  // step up and down to the newest value.
  int32_t A, B, C, D, E, F, G, H;
};

void rundet_reset(RunDetector* rd);
float rundet_proc(RunDetector* rd, int32_t value);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PITCH_ESTIMATOR_H_
