// Ten-band graphic equaliser: peaking sections at fixed centres run over 50 %-overlapping
// windowed frames of two 10 ms blocks, so the output is the input shaped and delayed by one
// block. Frames must be exactly sample rate / 100 samples (at most 480).
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_GRAPHIC_EQ_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_GRAPHIC_EQ_H_

#include <cstdint>

struct Biquad;

constexpr int kGraphicEqBands = 10;
constexpr int kGraphicEqMaxFrame = 480;
extern const int kGraphicEqCentres[kGraphicEqBands];

struct GraphicEq {
  Biquad* bands[kGraphicEqBands];  // null for bands the rate does not have
  int32_t sample_rate;
  float overlap[kGraphicEqMaxFrame];
  float window[2 * kGraphicEqMaxFrame];
  int16_t history[2 * kGraphicEqMaxFrame];  // previous block, then current block
};

// On a zeroed record: bands for the rate (8000 Hz: 0-7, 16000: 0-8, 32000 and 48000: all,
// other rates none) at Q 2 and 0.01 dB, and the window. 0, -1 for null, -2 for a rate whose
// block exceeds 480 samples or is empty.
int GraphicEq_Create(GraphicEq* eq, int sample_rate);
// Retunes a band to gain + 0.01 dB at Q; a band the rate lacks is ignored. 0, -1, -2 (band).
int GraphicEq_SetBand(GraphicEq* eq, int band, float gain_db, float q);
// 0 with *out_count = n; -1 for null arguments, -2 when n is not sample rate / 100.
int GraphicEq_Process(GraphicEq* eq, const int16_t* in, int n, int16_t* out, int* out_count);
void GraphicEq_Free(GraphicEq* eq);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_GRAPHIC_EQ_H_
