// The module's shared real transform (general power-of-two length, tables grown on demand)
// and its scaled packed wrappers, plus small helpers: block averages, the fixed-point 2x
// upsampler of the general resampler and the CPU feature probe.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_APM_FFT_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_APM_FFT_H_

#include <cstddef>
#include <cstdint>

namespace pelmor_apm {

// Tells the adaptive echo canceller that vector kernels may be used there.
extern int g_apm_vector_kernels_enabled;

// In-place real DFT of n floats (see rdft_core.h for the output order). ip[0] == 0 requests
// the tables; ip[0] and ip[1] then hold the sizes of the twiddle and cosine parts of w, which
// grow when a larger n is requested. ip needs at least 2 entries, w at least n / 2.
void apm_rdft(int n, int sign, float* a, size_t* ip, float* w);

struct ApmFftTable {
  float scratch[512];
  size_t ip[256];
  float w[256];
  int N;
};

// N a power of two from 4 to 512.
void apm_fft_init(ApmFftTable* table, int N);
// N reals to DC, Re1, Im1, ..., Re(N/2-1), Im(N/2-1), Nyquist with e^(-j) and scaled by 1/N.
void apm_fft_forward(ApmFftTable* table, const float* input, float* output);
// The inverse of apm_fft_forward.
void apm_fft_inverse(ApmFftTable* table, const float* input, float* output);

struct BlockAverage {
  uint64_t length;
  uint64_t count;
  float sum;
  float average;
};
void block_average_init(BlockAverage* avg, uint64_t length);
void block_average_reset(BlockAverage* avg);
void block_average_add(BlockAverage* avg, float x);
bool block_average_at_start(const BlockAverage* avg);
float block_average_value(const BlockAverage* avg);

// Fixed-point 2x interpolator: two all-pass branches, a shared notch section and a gain.
struct Upsample2State {
  int32_t s[6];
};
void upsample2_fixed(Upsample2State* state, int16_t* output, const int16_t* input, size_t n);
void copy_samples(Upsample2State* state, int16_t* output, const int16_t* input, size_t n);

enum CpuFeature { kCpuFeatureSse2 = 0, kCpuFeatureSse3 = 1 };
// 1 when the CPU has the feature, else 0 (also for unknown features).
int cpu_has_feature(int feature);
// The probe behind cpu_has_feature; replaceable (tests, other architectures).
typedef int (*CpuFeatureProbe)(int feature);
extern CpuFeatureProbe g_cpu_feature_probe;
int cpu_feature_probe_x86(int feature);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_APM_FFT_H_
