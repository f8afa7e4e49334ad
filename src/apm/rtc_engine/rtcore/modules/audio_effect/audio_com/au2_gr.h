// The effect code's signal generator: a sine (the voice changer's ring modulator, the echo's
// delay modulator) or uniform or Gaussian noise, over the audio processing module's generator
// record. The effect code fills the record's type, level, frequency, initial phase, rate,
// channel count and `mult`, then calls AU2_gr_cfg.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_AU2_GR_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_AU2_GR_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/signal_generator.h"

constexpr int kAu2GrMaxCount = 2112;

// Seed 13579, phase restarts from the initial phase on the next call.
void AU2_gr_clear(pelmor_apm::Generator* gen);
// Derives amplitude and phase increment; returns the type.
int AU2_gr_cfg(pelmor_apm::Generator* gen);
// `count` interleaved samples (at most 2112) of the signal alone (`in` null) or applied to
// `in`. 0, or -2 for a count outside [0, 2112].
int AU2_gr_proc(pelmor_apm::Generator* gen, const int16_t* in, int count, int16_t* out);
// Mono sine: out[i] = trunc(sin(phase) * amplitude + offset), the phase advanced per value.
void AU2_gr_sinmono_f_proc(pelmor_apm::Generator* gen, int32_t* out, int count, float offset);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_AU2_GR_H_
