// The rational resampler: any rate pair whose reduced ratio L/M (L output, M input samples
// per cycle) has L <= 4800 and M <= 6400, mono or interleaved stereo, by zero-stuffing and
// decimation around a designed low-pass (Shannon methods), by picking, or by the linear
// interpolators with an anti-aliasing cascade. Filters and carries run across calls, so
// blocks of any length give the output of one long block.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_RATIONAL_RESAMPLER_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_RATIONAL_RESAMPLER_H_

#include <cstdint>

namespace pelmor_apm {

constexpr int kResampleMaxL = 4800;
constexpr int kResampleMaxM = 6400;
constexpr int kResampleMaxOrder = 80;
constexpr int kResampleMaxSections = 40;

enum ResampleMethod {
  kResampleShannon = 0,
  kResampleLinear1 = 1,
  kResampleLinear2 = 2,
  kResampleLinear3 = 3,
  kResampleLinear4 = 4,
  kResampleLinearPlain = 5,
};

struct ResampleChannel {
  float x_history[3 * kResampleMaxSections];
  float y_history[3 * kResampleMaxSections];
  int32_t pick_offset;
  int32_t index;
  int32_t phase;
  int16_t last;
  float last_filtered;
};

struct ResampleState;
typedef void (*ResampleRoutine)(ResampleChannel* channel, ResampleState* state, const int16_t* in,
                                int count, int16_t* out, int* out_count);

struct ResampleState {
  // Configuration, filled by the caller.
  int32_t in_rate;
  int32_t channels;  // 1 mono, 2 interleaved stereo
  int32_t out_rate;
  int32_t order;      // even, at most 80
  int32_t pick_only;  // 1: integer down-ratio by picking (Shannon method only)
  int32_t method;     // ResampleMethod; above 5 `routine` is the caller's
  ResampleRoutine routine;
  // Derived.
  int32_t L;
  int32_t M;
  int32_t step[kResampleMaxL];
  float frac[kResampleMaxL];
  float rest[kResampleMaxL];
  float b[3 * kResampleMaxSections];
  float a[3 * kResampleMaxSections];
  ResampleChannel channel[2];
};

// Reduces the rates, chooses the routine, designs the filter and clears both channels. A
// ratio or order beyond the limits is a fatal programming error.
void resample_cfg(ResampleState* state);
void resample_reset(ResampleState* state);
// `count` samples in (all channels); writes *out_count samples (all channels).
void resample_proc(ResampleState* state, const int16_t* in, int count, int16_t* out,
                   int* out_count);

// Routines (channel state, resampler state, in, count, out, out_count).
void resample_pick(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count,
                   int16_t* out, int* out_count);
void I_Shannon(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
               int* out_count);
void D_Shannon(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
               int* out_count);
void I_D_Shannon(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
                 int* out_count);

// Linear kernels and their table builder.
void linear_table_build(int M, int L, int32_t* step, float* frac, float* rest);
void linear_interp(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count,
                   int16_t* out, int* out_count);
void I_D_linear(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
                int* out_count);
void D_I_linear(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
                int* out_count);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_RATIONAL_RESAMPLER_H_
