// Tremolo: the signal times a sine of `depth` around 0.7 (0.2 to 1.2 at depth 0.5). The phase
// counter runs on across calls and configurations. One channel.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_TREMOLO_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_TREMOLO_H_

#include <cstdint>

struct Tremolo {
  float step;  // modulation frequency / sample rate
  float depth;
  int32_t sample_rate;
  uint32_t counter;
};

void Tremolo_Init(Tremolo* t);
// 0, or -2 (nothing changed) for a rate of 0 or less or a frequency or depth that is not finite.
int Tremolo_Config(Tremolo* t, int sample_rate, float frequency, float depth);
// n samples out; 0, or -1 for null arguments.
int Tremolo_Process(Tremolo* t, const int16_t* in, int n, int16_t* out, int* out_count);
void Tremolo_Free(Tremolo* t);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_TREMOLO_H_
