// The voice changer's exported interface: create a handle, initialise it for a format and a
// SoundTouch setting, turn voices by preset ("key") or by voice and effect type ("vt", "et",
// "set"), and process interleaved 16-bit audio of any length in pieces of 20 ms. One thread at
// a time per handle.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_VOICECHANGE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_VOICECHANGE_H_

#include <cstdint>

struct vc_channel_memory;

// Result codes.
constexpr int kVcErrNullHandle = -1;
constexpr int kVcErrBadArgument = -2;
constexpr int kVcErrNoMemory = 6;
constexpr int kVcErrUnknownKey = 10;
constexpr int kVcVersion = 5;

extern "C" {

// 0; -1 without a handle pointer; 6 when memory runs out.
int audio_voicechange_create(vc_channel_memory** handle);
// 0, or -1 for a null handle.
int audio_voicechange_free(vc_channel_memory* handle);
// Channel 1 or 2, rate 8000, 16000, 24000, 32000, 44100 or 48000, finite settings whose
// processor tempo (tempo / pitch) and rate (pitch x rate, as factors) lie in [0.01, 100] and
// that give at most 5 output samples per input sample; else -2 and nothing changes. -1 for null.
int audio_voicechange_init(vc_channel_memory* handle, int channel, int samplerate,
                           int settings_flag, float tempo_change, float pitch_semitones,
                           float rate_change);
// `count` interleaved samples, a multiple of the channel count (else -2). *out_count receives
// the samples written to `out`, which must hold them (at most 5 x count). 6 when the scratch
// buffer cannot be allocated (*out_count = 0); -1 for null arguments.
int audio_voicechange_proc(vc_channel_memory* handle, const int16_t* in, int count, int16_t* out,
                           int* out_count);
// Keys "robot_AlphaGo", "getversion" (writes 5 to *result), "vt", "et", "key" (1 to 6), "set".
// 0; 10 for an unknown key or "key" value; -2 for a missing result location or a stored voice
// or effect type that "set" cannot apply; -1 for null.
int audio_voicechange_set(vc_channel_memory* handle, const char* key, int value, int* result);

}  // extern "C"

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_VOICECHANGE_H_
