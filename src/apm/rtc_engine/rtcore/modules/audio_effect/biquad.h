// Second-order filter sections designed by type (low-pass, high-pass, peaking, low and high
// shelf) from the cookbook formulas, run in double precision on interleaved 16-bit audio of
// one or two channels. The designer reports its errors on standard output.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_BIQUAD_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_BIQUAD_H_

#include <cstdint>

enum BiquadType {
  kBiquadLowPass = 0,
  kBiquadHighPass = 1,
  kBiquadPeaking = 2,
  kBiquadLowShelf = 3,
  kBiquadHighShelf = 4,
};

enum BiquadParameterKind {
  kBiquadBandwidthHz = 0,
  kBiquadUnsupported = 1,
  kBiquadTangent = 2,
  kBiquadOctaves = 3,
  kBiquadQ = 4,
  kBiquadSlope = 5,
};

// Design results.
constexpr int kBiquadDesignFailed = 1;
constexpr int kBiquadAboveNyquist = 5;

struct Biquad {
  double gain;   // dB
  double f0;     // Hz
  double width;  // Q, bandwidth or slope, by kind
  int32_t kind;  // BiquadParameterKind
  int32_t type;  // BiquadType
  double b0, b1, b2, a0, a1, a2;
  int32_t x1[2], x2[2];
  double y1[2], y2[2];
  int32_t sample_rate;
  int32_t channels;  // 1 or 2
};

// A designed section, or null (design error printed, or channels outside 1..2).
Biquad* Biquad_Create(int sample_rate, int channels, int type, int f0, double width,
                      double gain_db);
// Redesigns in place; returns the design code, -1 for null, -2 for channels outside 1..2. A
// failed design leaves the section as it was.
int Biquad_Set(Biquad* bq, int sample_rate, int channels, int type, int f0, double width,
               double gain_db);
// Designs the coefficients from the record's fields and clears the histories: 0, 5 when f0
// lies above half the rate, 1 for an unsupported kind or a degenerate gain.
int rtcm_biquad_getopts(Biquad* bq);
// Filters `frames` interleaved frames; a null record copies. *out_count = frames.
void Biquad_Process(Biquad* bq, const int16_t* in, int frames, int16_t* out, int* out_count);
void Biquad_Free(Biquad* bq);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_BIQUAD_H_
