// Phaser: an FFT pre-equaliser, then a delay line with feedback whose length a sine can swing
// around a base delay. With depth 0, as everywhere in this system, it is a wet-only comb with a
// loop of base + 2 samples. One channel, at most 1025 samples a call.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_PHASER_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_PHASER_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_effect/fft_eq.h"

constexpr int kPhaserLine = 44100;
constexpr int kPhaserWriteStart = 43075;
constexpr int kPhaserMaxCount = 1025;

struct Phaser {
  int16_t line[kPhaserLine];
  int32_t base;   // samples
  int32_t depth;  // samples
  float step;     // modulation frequency / sample rate
  float feedback;
  int16_t last_output;
  int32_t history_length;  // base + 2 depth + 2
  FftEq pre_eq;
  int32_t write_start;
  int32_t last_count;  // samples written by the previous call
};

// Defaults (base 573, depth 0, 2 Hz, feedback 0.8) and the pre-equaliser at 44100 Hz.
// 0, or -1 when the pre-equaliser cannot be created.
int Phaser_Init(Phaser* p);
// 0; -1 (logged; base, depth, step and history length already set) when depth exceeds base;
// -2 (nothing changed) for a rate of 0 or less, a history longer than 43075 samples or
// durations, a modulation frequency or a feedback that are not finite.
int Phaser_Config(Phaser* p, int sample_rate, float base_s, float depth_s, float modulation_hz,
                  float feedback);
// n samples out; 0, -1 for null arguments or a pre-equaliser that could not be created, -2
// for n outside 0..1025.
int Phaser_Process(Phaser* p, const int16_t* in, int n, int16_t* out, int* out_count);
void Phaser_Free(Phaser* p);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_PHASER_H_
