// FFT equaliser: per-band linear gains, cross-faded between band edges with a raised cosine,
// applied to 2048-point windowed blocks with a hop of 1024. Input of any length goes through a
// ring into blocks and back out of a ring, so the output is the input shaped and delayed by at
// least 1024 samples (zeros until output starts).
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_FFT_EQ_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_FFT_EQ_H_

#include <cstdint>

struct EffectRing;
struct KissFftrState;

constexpr int kFftEqSize = 2048;
constexpr int kFftEqHop = 1024;
constexpr int kFftEqMaxBands = 10;
constexpr int kFftEqRingSize = 4096;

// Forward (scaled by 1/size) and inverse (unscaled) real transforms of one size.
struct FftPair {
  KissFftrState* forward;
  KissFftrState* inverse;
  int32_t size;
};

FftPair* FftPair_Create(int size);
void FftPair_Forward(FftPair* pair, const float* in, float* out);
void FftPair_Inverse(FftPair* pair, const float* in, float* out);
void FftPair_Free(FftPair* pair);

struct FftEq {
  FftPair* fft;
  float multipliers[kFftEqSize];  // packed: DC, Re/Im of bins 1..1023, Nyquist
  float bin_gains[kFftEqSize / 2 + 1];
  int16_t previous[kFftEqHop];
  int16_t current[kFftEqHop];
  float overlap[kFftEqHop];
  EffectRing* in_ring;
  EffectRing* out_ring;
  int32_t hop;
  int32_t band_count;
  float bin_width;  // Hz
  float window[kFftEqSize];
  int32_t started;  // output has begun
};

// 0; -1 for null or when memory runs out; -2 for a rate of 0 or less or a band count outside
// 1..10.
int FftEq_Create(FftEq* eq, int sample_rate, int band_count);
// Ten linear gains for the bands starting at 30, 60, 125, ..., 16000 Hz. 0, -1 for null, -2
// (nothing changed) for a gain that is not finite.
int FftEq_SetBandGains(FftEq* eq, const float* gains);
// Always n samples out; 0, or -1 for null arguments.
int FftEq_Process(FftEq* eq, const int16_t* in, int n, int16_t* out, int* out_count);
void FftEq_Free(FftEq* eq);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_FFT_EQ_H_
