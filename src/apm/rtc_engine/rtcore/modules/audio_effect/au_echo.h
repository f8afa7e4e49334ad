// The voice changer's echo: a feedback delay whose length a sine generator can swing around a
// base delay (a flanger-like modulated echo), on one or two interleaved channels. Histories live
// in the record; each call takes at most 1056 samples per channel.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AU_ECHO_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AU_ECHO_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/signal_generator.h"

constexpr int kEchoHistory = 14496;
constexpr int kEchoMaxOrderDelay = 13440;  // MAXORDER_DELAY

struct AuEcho {
  pelmor_apm::Generator generator;  // the delay modulator
  int16_t in_history[2][kEchoHistory];
  float out_history[2][kEchoHistory];
  int32_t block_length[2];
  int32_t Echo_D;  // base delay, samples
  int32_t channels;
  int32_t sample_rate;
  float wet;
  float feedback;
  float dry;
  float delay_ms;
  float depth_ms;
  float mod_frequency;
};

void AU_echo_clear(AuEcho* echo);
// Base delay and modulator from the fields. 0, or -2 (nothing changed) when the base delay is
// not below 13440 samples, the swing exceeds the base delay, the channel count or rate is
// unusable, or the modulation frequency or a gain is not finite.
int AU_echo_cfg(AuEcho* echo);
// Interleaved count samples. 0, or -2 for more than 1056 per channel or a history need above
// 14496 samples.
int AU_echo_proc(AuEcho* echo, const int16_t* in, int count, int16_t* out);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AU_ECHO_H_
