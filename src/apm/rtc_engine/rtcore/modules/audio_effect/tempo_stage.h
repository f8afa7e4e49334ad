// Tempo, pitch and rate of one channel over a SoundTouch processor, evened out by a ring so that
// each call returns 0, n or 2n samples for n in: 0 while the processor's latency fills, 2n while
// the output runs longer than the input and enough is buffered. Samples are 16-bit at the
// interface and converted, with clamping, to and from the processor's floats.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_TEMPO_STAGE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_TEMPO_STAGE_H_

#include <cstdint>

namespace soundtouch {
class SoundTouch;
}
struct EffectRing;

constexpr int kTempoStageMaxCount = 2048;

struct TempoStage {
  soundtouch::SoundTouch* processor;
  EffectRing* ring;  // 4096 samples
};

struct TempoParams {
  float tempo_change;  // percent
  float pitch;         // factor, 1.0 unchanged
  float rate_change;   // percent
};

// Null for channels outside 1..2, a rate outside 1..192000, or no memory.
TempoStage* TempoStage_Create(int sample_rate, int channels);
int TempoStage_Free(TempoStage* stage);
// Drops what the processor holds; the ring keeps its content.
int TempoStage_Clear(TempoStage* stage);
// -1 without a processor or record. A pitch factor of 0 or less is applied as 1.0.
int TempoStage_SetParams(TempoStage* stage, const TempoParams* params);
int TempoStage_SetTempoChange(TempoStage* stage, float percent);
int TempoStage_SetRateChange(TempoStage* stage, float percent);
// -1 (nothing written) for missing pointers or n outside 0..2048; else 0. `out` must hold 2n.
int TempoStage_Process(TempoStage* stage, const int16_t* in, int n, int16_t* out, int* out_count);
// Input/output sample ratio, 1.0 without a processor.
float TempoStage_GetRatio(const TempoStage* stage);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_TEMPO_STAGE_H_
