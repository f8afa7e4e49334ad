// Small helpers of the module's signal-processing library.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_DSP_HELPERS_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_DSP_HELPERS_H_

#include <cstdint>

namespace pelmor_apm {

// Mean of 16-bit samples; count 0 is a fatal programming error.
float EXmath(const int16_t* samples, int count);
// Normalised correlation of x[i] and x[i - lag] over i = 0..count-1 (reads `lag` samples
// before the pointer); 0 when either sequence has no energy.
float normcorr_lag(const int16_t* samples, int lag, int count);

constexpr int kRunSumMax = 128;
struct RunningSum {
  int32_t values[kRunSumMax];
  int32_t index;
  int32_t sum;
  float inv_length;
  int32_t length;  // 1..128, set by the owner
};
void runsum_reset(RunningSum* rs);
void runsum_set_length(RunningSum* rs);
int32_t runsum_push(RunningSum* rs, int32_t v);

// `count` pseudo-random values 0..32767; the seed is written back. Returns count (0 for
// count <= 0).
int lcg_noise(int16_t* out, int16_t count, uint32_t* seed);
// Largest |x|, capped at 32767; 0 for count 0.
int16_t maxabs_s16(const int16_t* samples, int count);
// Square root of |x| (up to 46340).
int32_t sqrt_fix(int32_t x);
// The Q31 series behind sqrt_fix.
int32_t sqrt_fix_series(int32_t v);
// Clamps to [-32768, 32767] and truncates toward zero.
void float_to_s16(const float* in, int count, int16_t* out);
// from < to: splits interleaved `a` of `count` samples into outA (even) and outB (odd);
// otherwise merges `a` and `b` (`count` each) into the interleaved outA.
void interleave_s16(int from, int to, int count, const int16_t* a, const int16_t* b, int16_t* out_a,
                    int16_t* out_b);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_DSP_HELPERS_H_
