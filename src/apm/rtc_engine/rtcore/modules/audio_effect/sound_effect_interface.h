// The voice-effect chain applied to captured 16-bit PCM after the audio processing module and
// before mixing. One handle per capture format (1 or 2 channels) holds, per channel, every
// stage; flags pick which run, always in this order: preset reverb, tempo and rate, FFT
// equaliser, graphic equaliser, feedback delay, phaser, tremolo, voice changer, output gain.
// Presets: voice changer 0-9, reverb 0-8, beautify 1-11. One thread at a time per handle.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_SOUND_EFFECT_INTERFACE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_SOUND_EFFECT_INTERFACE_H_

#include <cstdint>

struct TempoStage;
struct PresetReverb;
struct FftEq;
struct Phaser;
struct Tremolo;
struct FeedbackDelay;
struct GraphicEq;
struct vc_channel_memory;

// Result codes.
constexpr int kSoundEffectErrNullHandle = -1;
constexpr int kSoundEffectErrBadArgument = -2;

constexpr int kSoundEffectMaxChannels = 2;
constexpr int kSoundEffectWorkSize = 2048;  // samples per work buffer, halved per channel

struct SoundEffectHandle {
  TempoStage* tempo[kSoundEffectMaxChannels];
  PresetReverb* reverb[kSoundEffectMaxChannels];
  FftEq* fft_eq[kSoundEffectMaxChannels];
  Phaser* phaser[kSoundEffectMaxChannels];
  Tremolo* tremolo[kSoundEffectMaxChannels];
  FeedbackDelay* delay[kSoundEffectMaxChannels];
  GraphicEq* graphic_eq[kSoundEffectMaxChannels];
  vc_channel_memory* voice_changer[kSoundEffectMaxChannels];
  uint16_t voice_changer_on;
  int32_t sample_rate;
  int32_t channels;
  uint16_t tempo_on;
  uint16_t reverb_on;
  uint16_t fft_eq_on;
  uint16_t delay_on;
  uint16_t phaser_on;
  uint16_t tremolo_on;
  uint16_t graphic_eq_on;
  float output_gain;
};

extern "C" {

// A handle for the format, or null (logged) for more than 2 channels, a rate other than 8000,
// 16000, 24000, 32000, 44100 or 48000, or no memory. 0 channels or fewer: a handle without
// stages.
SoundEffectHandle* SoundEffect_Create(int sample_rate, int channels);
// 0, or -1 for null.
int SoundEffect_Destroy(SoundEffectHandle* handle);
// `in_count` interleaved samples in; *out_count interleaved samples written to `out`, which
// must hold twice in_count while the tempo stage runs, else in_count. 0; -1 null handle; -2
// null buffers, or a frame the enabled stages cannot take (odd stereo count, more than 1024
// per channel in stereo or 2048 in mono, tempo output beyond the work buffer, reverb,
// delay or phaser frames above 1024, a graphic-equaliser frame other than rate / 100).
int SoundEffect_Process(SoundEffectHandle* handle, const int16_t* in, int in_count, int16_t* out,
                        int* out_count);
// 0; -1 null; -2 for a mode outside 0..9.
int SoundEffect_SetVoiceChangerPreMode(SoundEffectHandle* handle, int mode);
// 0; -1 null; -2 for a mode outside 0..8. Mode 0 switches the reverb off.
int SoundEffect_SetReverbPreMode(SoundEffectHandle* handle, int mode);
// 0; -1 null; -2 for a mode outside 1..11.
int SoundEffect_SetBeautifyPreMode(SoundEffectHandle* handle, int mode);
// Percent, clamped to [-50, 100]; switches the tempo stage on. 0, -1 for null, -2 (nothing
// changed) for NaN.
int SoundEffect_SetTempoChange(SoundEffectHandle* handle, float percent);
int SoundEffect_SetRateChange(SoundEffectHandle* handle, float percent);
// Drops what the tempo stages hold. 0 or -1.
int SoundEffect_Clear(SoundEffectHandle* handle);
// The last channel's tempo-stage ratio; 1.0 for null or without channels.
float SoundEffect_GetInputOutputSampleRatio(SoundEffectHandle* handle);

}  // extern "C"

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_SOUND_EFFECT_INTERFACE_H_
