// The voice changer's core: a pitch stage chosen by the voice type `vt` (none, SoundTouch with
// fixed settings, or SoundTouch steered frame by frame towards a target pitch) followed by an
// effect stage chosen by the effect type `et` (none, Schroeder reverb, ring modulation,
// modulated echo), on pieces of at most 20 ms of 16-bit interleaved audio.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_VOICE_CHANGER_CORE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_VOICE_CHANGER_CORE_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_effect/au_echo.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/au_reverb.h"
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/bufopt_buffer.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/signal_generator.h"

namespace soundtouch {
class SoundTouch;
}

// Voice types.
constexpr int kVtNone = -1;
constexpr int kVtSoundTouch = 0;
// Effect types.
constexpr int kEtNone = -1;
constexpr int kEtReverb = 1;
constexpr int kEtRingModulation = 4;
constexpr int kEtEcho = 5;

// The voice types 4, 5, 6, 10 and 13 steer the pitch frame by frame.
bool VcKnownVoiceType(int vt);
bool VcKnownEffectType(int et);

struct VoiceChangerBySoundTouch_channel_memory {
  soundtouch::SoundTouch* processor;
  bufopt_buffer out_frames;
  float pitch_shift;   // semitones
  float tempo_change;  // percent
  float rate_change;   // percent
  int32_t settings_flag;
  int32_t sample_rate;
  int32_t channels;
};

struct vc_channel_memory {
  VoiceChangerBySoundTouch_channel_memory st;
  pelmor_apm::Generator ring_modulator;
  AuReverb reverb;
  AuEcho echo;
  bufopt_buffer effect_frames;
  bufopt_buffer pitch_frames;
  int32_t vt;
  int32_t channel;
  int32_t samplerate;
  int32_t et;
  int32_t stored_flag;
  float stored_tempo;
  float stored_pitch;
  float stored_rate;
};

// Stores the values and applies them. 0, or -2 for channels outside 1..2.
int AU_st_init(VoiceChangerBySoundTouch_channel_memory* st, int channels, int sample_rate,
               int settings_flag, float tempo_change, float pitch_shift, float rate_change);
int AU_st_cfg(VoiceChangerBySoundTouch_channel_memory* st);
void AU_st_clear(VoiceChangerBySoundTouch_channel_memory* st);
// n interleaved samples (at most 1056 per channel) in; at most `out_capacity` out (what does
// not fit stays in the processor). Returns the number of zeros padded, -2 for a bad count.
int AU_st_proc(VoiceChangerBySoundTouch_channel_memory* st, const int16_t* in, int n, int16_t* out,
               int* out_count, int out_capacity);

void AU_vc_clear(vc_channel_memory* vc);
// Configures the stages from vt, et and the stored values. 0, or -2 (nothing changed) for a
// voice or effect type, channel count or rate outside the contract.
int AU_vc_cfg(vc_channel_memory* vc);
// One piece of at most 20 ms; at most `out_capacity` samples out. 0 when vt is 0, -1 for the
// other voice types, -2 for a bad piece.
int AU_vc_proc(vc_channel_memory* vc, const int16_t* in, int count, int16_t* out, int* out_count,
               int out_capacity);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_VOICE_CHANGER_CORE_H_
