// The effect chain's reverb: eight damped combs and four all-passes behind a pre-delay, with
// high- and low-pass tone filters, mixed with the dry signal. Eight presets (1 to 8) set room
// size, pre-delay, reverberance, damping, tone, wet and dry gains and stereo width; switching
// presets keeps the delay lines. One channel, at most 1024 samples a call.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_PRESET_REVERB_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_PRESET_REVERB_H_

#include <cstddef>
#include <cstdint>

constexpr int kReverbCombs = 8;
constexpr int kReverbAllpasses = 4;
constexpr int kReverbLineSize = 2048;
constexpr int kReverbMaxCount = 1024;
constexpr int kReverbPresets = 8;
constexpr int kReverbParams = 10;

struct ReverbComb {
  int32_t size;
  float buffer[kReverbLineSize];
  int32_t pos;
  float stored;
};

struct ReverbAllpass {
  int32_t size;
  float buffer[kReverbLineSize];
  int32_t pos;
};

struct ReverbOnePole {
  float b0, b1, a1, last_in, last_out;
};

struct ReverbFilterArray {
  ReverbComb combs[kReverbCombs];
  ReverbAllpass allpasses[kReverbAllpasses];
  ReverbOnePole high_pass;
  ReverbOnePole low_pass;
};

// Growable float FIFO that holds the pre-delay.
struct ReverbFifo {
  char* data;
  size_t allocation;  // bytes
  size_t item_size;
  size_t begin;  // byte offsets
  size_t end;
};

struct PresetReverb {
  float feedback;
  float hf_damping;
  float wet_gain;
  ReverbFifo fifo;
  ReverbFilterArray arrays[2];
  float out[2][kReverbLineSize];
  int32_t predelay;  // samples
  int32_t mode;
  int32_t sample_rate;
  float params[kReverbParams];
  float dry_gain;
};

// Rows of modes 1 to 8: room %, pre-delay ms, reverberance %, HF damping %, tone low %,
// tone high %, wet dB, dry dB, stereo width %, wet-only flag.
extern const float kReverbPresetTable[kReverbPresets][kReverbParams];

// Null (logged) for a mode outside 1..8, a rate whose delay lines would exceed 2048 samples,
// or no memory.
PresetReverb* Reverb_Create(int mode, float sample_rate);
// 0 with *out_count = count; -1 (logged) for null arguments, -2 for count outside 0..1024.
int Reverb_Process(PresetReverb* reverb, const int16_t* in, int count, int16_t* out,
                   int* out_count);
// 0, -1 for null, -2 for a mode outside 1..8 (both logged). Delay lines keep their content.
int Reverb_ResetPreMode(PresetReverb* reverb, int mode);
void Reverb_Delete(PresetReverb* reverb);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_PRESET_REVERB_H_
