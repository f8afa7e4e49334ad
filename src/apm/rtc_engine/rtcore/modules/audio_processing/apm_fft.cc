/*
 * Provides signal helpers: a real FFT with packed spectra, a block average, a fixed-point
 * upsampler by 2 and a CPU feature query. apm_fft_init must come first, as it builds the tables
 * that the forward and inverse transforms use. Both work in the table's scratch buffer, so one
 * table must not serve two threads at once, but input and output may be the same buffer. The
 * upsampler's filter state belongs to the caller and must be kept per stream.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "apm/rtc_engine/rtcore/modules/audio_processing/rdft_core.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {

int g_apm_vector_kernels_enabled = 1;

void apm_rdft(int n, int sign, float* a, size_t* ip, float* w) {
  size_t nw = ip[0];
  // Tables are rebuilt only when n outgrows them: w holds ip[0] twiddles followed by ip[1]
  // cosines, 128 of each for n = 512. A smaller n reuses them.
  if (static_cast<size_t>(n) > 4 * nw) {
    nw = static_cast<size_t>(n) / 4;
    RdftMakeTwiddles(static_cast<int>(nw), w);
    ip[0] = nw;
    ip[1] = 0;  // the cosine table sits after the twiddles: rebuild it too
  }
  size_t nc = ip[1];
  if (static_cast<size_t>(n) > 4 * nc) {
    nc = static_cast<size_t>(n) / 4;
    RdftMakeCosines(static_cast<int>(nc), w + nw);
    ip[1] = nc;
  }
  RdftTransform(n, sign, a, static_cast<int>(nw), w, static_cast<int>(nc), w + nw);
}

void apm_fft_init(ApmFftTable* table, int N) {
  RTC_CHECK(N >= 4 && N <= 512 && (N & (N - 1)) == 0) << "apm_fft_init N=" << N;
  RdftInstallPortableKernels();
  table->ip[0] = 0;
  table->ip[1] = 0;
  std::memset(table->scratch, 0, sizeof(float) * static_cast<size_t>(N));
  // With both sizes zero, this transform of silence serves only to build the tables for N.
  apm_rdft(N, 1, table->scratch, table->ip, table->w);
  table->N = N;
}

void apm_fft_forward(ApmFftTable* table, const float* input, float* output) {
  const int n = table->N;
  float* a = table->scratch;
  std::memcpy(a, input, sizeof(float) * static_cast<size_t>(n));
  apm_rdft(n, 1, a, table->ip, table->w);
  const float scale = 1.f / static_cast<float>(n);
  // a[1] holds the Nyquist value, which moves to the end, and the imaginary parts change sign: for
  // n = 4 the output is a[0], a[2], -a[3], a[1], each divided by 4.
  output[0] = a[0] * scale;
  output[n - 1] = a[1] * scale;
  for (int i = 2; i < n; ++i) output[i - 1] = (i % 2 == 0 ? a[i] : -a[i]) * scale;
}

void apm_fft_inverse(ApmFftTable* table, const float* input, float* output) {
  const int n = table->N;
  float* a = table->scratch;
  const float fn = static_cast<float>(n);
  a[0] = input[0] * fn;
  a[1] = input[n - 1] * fn;
  for (int i = 2; i < n; ++i) a[i] = (i % 2 == 0 ? input[i - 1] : -input[i - 1]) * fn;
  apm_rdft(n, -1, a, table->ip, table->w);
  // Multiplying by n above undid the forward scale; 2 / n is what the raw inverse still needs for
  // a round trip to return the input.
  const float scale = 2.f / fn;
  for (int i = 0; i < n; ++i) output[i] = a[i] * scale;
}

void block_average_init(BlockAverage* avg, uint64_t length) {
  avg->length = length;
  block_average_reset(avg);
}

void block_average_reset(BlockAverage* avg) {
  avg->count = 0;
  avg->sum = 0.f;
  avg->average = 0.f;
}

void block_average_add(BlockAverage* avg, float x) {
  avg->sum += x;
  avg->count += 1;
  if (avg->count == avg->length) {
    avg->average = avg->sum / static_cast<float>(avg->count);
    avg->count = 0;
    avg->sum = 0.f;
  }
}

bool block_average_at_start(const BlockAverage* avg) { return avg->count == 0; }

float block_average_value(const BlockAverage* avg) { return avg->average; }

namespace {

inline int32_t W32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// (a >> 16) * c + ((a & 0xFFFF) * c >> 16), in 32-bit arithmetic.
inline int32_t Mul(int32_t a, int32_t c) {
  const int64_t high = static_cast<int64_t>(a >> 16) * c;
  const int64_t low = (static_cast<int64_t>(static_cast<uint32_t>(a) & 0xFFFFu) * c) >> 16;
  return W32(high + low);
}

inline int16_t Out(int32_t z) {
  // The bounds are where rounding would leave 16 bits: 16776960 + 256 is 32768 * 512, and below
  // -16777472 the result would be -32769 or less.
  if (z >= 16776960) return 32767;
  if (z < -16777472) return -32768;
  return static_cast<int16_t>((z + 256) >> 9);  // floor((z + 256) / 512)
}

}  // namespace

void upsample2_fixed(Upsample2State* state, int16_t* output, const int16_t* input, size_t n) {
  int32_t* s = state->s;
  // The output needs room for 2n samples and must not overlap the input: output[1] is written
  // before input[1] is read.
  for (size_t i = 0; i < n; ++i) {
    const int32_t u = input[i] * 1024;
    const int32_t t1 = Mul(W32(static_cast<int64_t>(u) - s[0]), 4280);
    const int32_t y1 = W32(static_cast<int64_t>(s[0]) + t1);
    s[0] = W32(static_cast<int64_t>(u) + t1);
    const int32_t d2 = W32(static_cast<int64_t>(y1) - s[1]);
    const int32_t y2 = W32(static_cast<int64_t>(y1) + Mul(d2, -31809));
    s[1] = W32(static_cast<int64_t>(d2) + y2);
    const int32_t v = W32(static_cast<int64_t>(y2) + Mul(s[5], 13107) + Mul(s[4], -3604));
    const int32_t w = W32(static_cast<int64_t>(v) + Mul(s[4], 7864));
    // s[4] and s[5] are shared by the even and odd outputs: the odd one below reads the s[5]
    // updated here, so the two halves cannot be swapped.
    s[5] = W32(static_cast<int64_t>(v) - s[5]);
    output[2 * i] = Out(Mul(w, 28508));

    const int32_t t3 = Mul(W32(static_cast<int64_t>(u) - s[2]), 16295);
    const int32_t y3 = W32(static_cast<int64_t>(s[2]) + t3);
    s[2] = W32(static_cast<int64_t>(u) + t3);
    const int32_t d4 = W32(static_cast<int64_t>(y3) - s[3]);
    const int32_t y4 = W32(static_cast<int64_t>(y3) + Mul(d4, -11521));
    s[3] = W32(static_cast<int64_t>(d4) + y4);
    const int32_t p = W32(static_cast<int64_t>(y4) + Mul(s[4], 13107) + Mul(s[5], -3604));
    const int32_t q = W32(static_cast<int64_t>(p) + Mul(s[5], 7864));
    s[4] = W32(static_cast<int64_t>(p) - s[4]);
    output[2 * i + 1] = Out(Mul(q, 28508));
  }
}

// Shares the signature of upsample2_fixed but writes n samples, not 2n; memmove allows overlapping
// buffers.
void copy_samples(Upsample2State* /*state*/, int16_t* output, const int16_t* input, size_t n) {
  if (output != input) std::memmove(output, input, n * sizeof(int16_t));
}

int cpu_feature_probe_x86(int feature) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  if (feature == kCpuFeatureSse2) return (edx >> 26) & 1;
  if (feature == kCpuFeatureSse3) return ecx & 1;
#else
  (void)feature;
#endif
  return 0;
}

CpuFeatureProbe g_cpu_feature_probe = cpu_feature_probe_x86;

int cpu_has_feature(int feature) { return g_cpu_feature_probe(feature); }

}  // namespace pelmor_apm
