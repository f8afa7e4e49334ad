/*
 * Runs the per-bin arithmetic of the echo canceller: filtering the far end, normalising the error,
 * updating the filter, and smoothing the spectra behind the coherence measures. Callers fetch a
 * function table from AecCoreInstallKernels and call through it. The SSE2 versions take 128 bins
 * four at a time and leave bin 128 to scalar code. Curves are built once and then only read;
 * filters, transform tables and smoothed spectra belong to the caller.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_core_kernels.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmor_apm {
namespace {

constexpr char kApmLogSource[] = "aec_core_pelmor";

struct Curves {
  float hanning[PART_LEN1];
  float weight[PART_LEN1];
  float overdrive[PART_LEN1];
};

float Round4(double v) { return static_cast<float>(std::round(v * 10000.0) / 10000.0); }

const Curves& GetCurves() {
  static const Curves curves = [] {
    Curves c;
    for (int k = 0; k < PART_LEN1; ++k) {
      c.hanning[k] = static_cast<float>(std::sin(M_PI * k / PART_LEN2));
      c.weight[k] = k == 0 ? 0.f : Round4(0.1 + 0.3 * std::sqrt((k - 1) / 127.0));
      c.overdrive[k] = Round4(1.0 + std::sqrt(k / 128.0));
    }
    return c;
  }();
  return curves;
}

// Index into a circular buffer of partitions. One subtraction is enough only while p and block_pos
// are both below partitions: with 12 partitions, p = 10 and block_pos = 5 give 15 - 12 = 3.
inline int Partition(int p, int block_pos, int partitions) {
  const int q = p + block_pos;
  return q >= partitions ? q - partitions : q;
}

// Adds far spectrum times filter, summed over partitions, to yf; it does not clear yf, so a fresh
// estimate needs a zeroed buffer. Filter partition p meets far partition block_pos + p, wrapped,
// so moving block_pos shifts the far end without copying it.
void FilterFarPortable(int partitions, int block_pos,
                       const float xf[2][kAecMaxPartitions * PART_LEN1],
                       const float wf[2][kAecMaxPartitions * PART_LEN1], float yf[2][PART_LEN1]) {
  for (int p = 0; p < partitions; ++p) {
    const int x_off = Partition(p, block_pos, partitions) * PART_LEN1;
    const int w_off = p * PART_LEN1;
    for (int k = 0; k < PART_LEN1; ++k) {
      const float xr = xf[0][x_off + k], xi = xf[1][x_off + k];
      const float wr = wf[0][w_off + k], wi = wf[1][w_off + k];
      yf[0][k] += xr * wr - xi * wi;
      yf[1][k] += xr * wi + xi * wr;
    }
  }
}

// Normalises one error bin by far-end power, limits its magnitude to threshold with the phase
// kept, then applies the step size mu. With power 1, error 30, threshold 1 and mu 0.5 the result
// is 0.5. The 1e-10 terms prevent a division by zero when the far end is silent.
inline void ScaleBin(const float* x_pow, float ef[2][PART_LEN1], float mu, float threshold, int k) {
  float er = ef[0][k] / (x_pow[k] + 1e-10f);
  float ei = ef[1][k] / (x_pow[k] + 1e-10f);
  const float a = std::sqrt(er * er + ei * ei);
  if (a > threshold) {
    const float scale = threshold / (a + 1e-10f);
    er *= scale;
    ei *= scale;
  }
  ef[0][k] = er * mu;
  ef[1][k] = ei * mu;
}

void ScaleErrorPortable(const float x_pow[PART_LEN1], float ef[2][PART_LEN1], float mu,
                        float threshold) {
  for (int k = 0; k < PART_LEN1; ++k) ScaleBin(x_pow, ef, mu, threshold, k);
}

// The constrained update of one partition from its gradient g (packed, 256 values).
void ConstrainAndAdd(AecTransform* t, float* g, float wf[2][kAecMaxPartitions * PART_LEN1],
                     int w_off) {
  // The limit to the first 128 taps can only be applied in the time domain; without it, filter
  // products would wrap around within the 256-point transform.
  apm_rdft(PART_LEN2, -1, g, t->ip, t->w);
  // The inverse transform is unscaled: a round trip over 256 points multiplies by 128, which this
  // factor undoes.
  const float scale = 1.f / PART_LEN;
  for (int i = 0; i < PART_LEN; ++i) g[i] *= scale;
  std::fill(g + PART_LEN, g + PART_LEN2, 0.f);
  apm_rdft(PART_LEN2, 1, g, t->ip, t->w);
  // In the packed layout g[0] is bin 0 and g[1] is bin 128. Both are purely real for a real
  // signal, so their imaginary weights are left untouched.
  wf[0][w_off] += g[0];
  wf[0][w_off + PART_LEN] += g[1];
  for (int k = 1; k < PART_LEN; ++k) {
    wf[0][w_off + k] += g[2 * k];
    wf[1][w_off + k] += g[2 * k + 1];
  }
}

void FilterAdaptationPortable(AecTransform* t, int partitions, int block_pos,
                              const float xf[2][kAecMaxPartitions * PART_LEN1],
                              const float ef[2][PART_LEN1],
                              float wf[2][kAecMaxPartitions * PART_LEN1]) {
  float g[PART_LEN2];
  for (int p = 0; p < partitions; ++p) {
    const int x_off = Partition(p, block_pos, partitions) * PART_LEN1;
    for (int k = 0; k < PART_LEN; ++k) {
      const float xr = xf[0][x_off + k], xi = xf[1][x_off + k];
      g[2 * k] = xr * ef[0][k] + xi * ef[1][k];
      g[2 * k + 1] = xr * ef[1][k] - xi * ef[0][k];
    }
    // Has to follow the loop: k = 0 wrote the imaginary part of bin 0 into g[1], and this replaces
    // it with the real part of bin 128.
    g[1] = xf[0][x_off + PART_LEN] * ef[0][PART_LEN] + xf[1][x_off + PART_LEN] * ef[1][PART_LEN];
    ConstrainAndAdd(t, g, wf, p * PART_LEN1);
  }
}

// Gains above reference are pulled towards it, then raised to a power that grows with frequency.
// At bin 128 with reference 0.5 and overdrive 2, a gain of 1 becomes 0.4 * 0.5 + 0.6 * 1 = 0.8,
// then 0.8^4 = 0.41. Gains must not be negative, as pow gives NaN for a negative base with a
// fractional exponent.
void OverdrivePortable(float h[PART_LEN1], float overdrive, float reference) {
  const Curves& c = GetCurves();
  for (int k = 0; k < PART_LEN1; ++k) {
    if (h[k] > reference) h[k] = c.weight[k] * reference + (1.f - c.weight[k]) * h[k];
    h[k] = std::pow(h[k], overdrive * c.overdrive[k]);
  }
}

void SuppressPortable(const float h[PART_LEN1], float ef[2][PART_LEN1]) {
  for (int k = 0; k < PART_LEN1; ++k) {
    ef[0][k] *= h[k];
    ef[1][k] *= h[k];
  }
}

// Magnitude-squared coherence: near 1 when the two signals are linearly related in that bin, near
// 0 when they are unrelated. The small constant turns silence into 0 / 1e-10 = 0 rather than NaN.
void CoherencePortable(const AecCoherenceState* s, float cohde[PART_LEN1], float cohxd[PART_LEN1]) {
  for (int k = 0; k < PART_LEN1; ++k) {
    cohde[k] = (s->sde[k][0] * s->sde[k][0] + s->sde[k][1] * s->sde[k][1]) /
               (s->sd[k] * s->se[k] + 1e-10f);
    cohxd[k] = (s->sxd[k][0] * s->sxd[k][0] + s->sxd[k][1] * s->sxd[k][1]) /
               (s->sx[k] * s->sd[k] + 1e-10f);
  }
}

void SmoothingPair(int mult, bool extended, float* a, float* b) {
  const bool slow = !extended && mult == 2;
  *a = slow ? 0.93f : 0.9f;
  *b = slow ? 0.07f : 0.1f;
}

// Advances the recursive averages of one bin. Power and cross spectra use the same pair of
// factors, which is what bounds the coherence ratio by about 1.
inline void UpdateBin(float a, float b, const float ef[2][PART_LEN1], const float df[2][PART_LEN1],
                      const float xf[2][PART_LEN1], AecCoherenceState* s, int k) {
  const float dr = df[0][k], di = df[1][k];
  const float er = ef[0][k], ei = ef[1][k];
  const float xr = xf[0][k], xi = xf[1][k];
  s->sd[k] = a * s->sd[k] + b * (dr * dr + di * di);
  s->se[k] = a * s->se[k] + b * (er * er + ei * ei);
  // The floor keeps far-end power from vanishing: with a silent far end the cross spectrum decays
  // to 0 while sx tends to 15, so the coherence falls to 0.
  s->sx[k] = a * s->sx[k] + b * std::max(xr * xr + xi * xi, 15.f);
  s->sde[k][0] = a * s->sde[k][0] + b * (dr * er + di * ei);
  s->sde[k][1] = a * s->sde[k][1] + b * (dr * ei - di * er);
  s->sxd[k][0] = a * s->sxd[k][0] + b * (dr * xr + di * xi);
  s->sxd[k][1] = a * s->sxd[k][1] + b * (dr * xi - di * xr);
}

// Compares total error and near-end power, so it must run after the averages are updated. The
// factor 1.05 gives hysteresis: with sd_sum 100 the flag sets above se_sum 100 and clears only at
// about 95.2 or below.
void Divergence(const AecCoherenceState* s, int16_t* diverge_state, int32_t* extreme) {
  float sd_sum = 0.f, se_sum = 0.f;
  for (int k = 0; k < PART_LEN1; ++k) {
    sd_sum += s->sd[k];
    se_sum += s->se[k];
  }
  *diverge_state = (*diverge_state ? 1.05f : 1.f) * se_sum > sd_sum;
  *extreme = se_sum > 19.95f * sd_sum;
}

void UpdateCoherencePortable(int mult, bool extended, const float ef[2][PART_LEN1],
                             const float df[2][PART_LEN1], const float xf[2][PART_LEN1],
                             AecCoherenceState* s, int16_t* diverge_state, int32_t* extreme) {
  float a, b;
  SmoothingPair(mult, extended, &a, &b);
  for (int k = 0; k < PART_LEN1; ++k) UpdateBin(a, b, ef, df, xf, s, k);
  Divergence(s, diverge_state, extreme);
}

// Unpacks the layout of apm_rdft, where the real value of bin 128 sits in slot 1, in place of the
// zero imaginary part of bin 0.
void StoreAsComplexPortable(const float data[PART_LEN2], float out[2][PART_LEN1]) {
  out[0][0] = data[0];
  out[1][0] = 0.f;
  for (int k = 1; k < PART_LEN; ++k) {
    out[0][k] = data[2 * k];
    out[1][k] = data[2 * k + 1];
  }
  out[0][PART_LEN] = data[1];
  out[1][PART_LEN] = 0.f;
}

// Returns the partition with the most energy. The strict comparison, starting from 0, lets the
// earliest win a tie and gives 0 for an all-zero filter.
int PartitionDelayPortable(int partitions, const float wf[2][kAecMaxPartitions * PART_LEN1]) {
  float best = 0.f;
  int delay = 0;
  for (int p = 0; p < partitions; ++p) {
    float e = 0.f;
    for (int k = 0; k < PART_LEN1; ++k) {
      const int j = p * PART_LEN1 + k;
      e += wf[0][j] * wf[0][j] + wf[1][j] * wf[1][j];
    }
    if (e > best) {
      best = e;
      delay = p;
    }
  }
  return delay;
}

// The second half reads the curve backwards, from h[128] = 1 down to h[1]. When the window is
// applied both before and after the transform, the squared halves of overlapping blocks sum to 1.
void WindowPortable(const float in[PART_LEN2], float out[PART_LEN2]) {
  const float* h = GetCurves().hanning;
  for (int i = 0; i < PART_LEN; ++i) {
    out[i] = in[i] * h[i];
    out[PART_LEN + i] = in[PART_LEN + i] * h[PART_LEN - i];
  }
}

#if defined(__SSE2__)

// Unaligned loads are needed because partitions start at multiples of 129 floats, which in general
// are not multiples of 16 bytes.
void FilterFarSse2(int partitions, int block_pos, const float xf[2][kAecMaxPartitions * PART_LEN1],
                   const float wf[2][kAecMaxPartitions * PART_LEN1], float yf[2][PART_LEN1]) {
  for (int p = 0; p < partitions; ++p) {
    const int x_off = Partition(p, block_pos, partitions) * PART_LEN1;
    const int w_off = p * PART_LEN1;
    for (int k = 0; k < PART_LEN; k += 4) {
      const __m128 xr = _mm_loadu_ps(&xf[0][x_off + k]);
      const __m128 xi = _mm_loadu_ps(&xf[1][x_off + k]);
      const __m128 wr = _mm_loadu_ps(&wf[0][w_off + k]);
      const __m128 wi = _mm_loadu_ps(&wf[1][w_off + k]);
      const __m128 re = _mm_sub_ps(_mm_mul_ps(xr, wr), _mm_mul_ps(xi, wi));
      const __m128 im = _mm_add_ps(_mm_mul_ps(xr, wi), _mm_mul_ps(xi, wr));
      _mm_storeu_ps(&yf[0][k], _mm_add_ps(_mm_loadu_ps(&yf[0][k]), re));
      _mm_storeu_ps(&yf[1][k], _mm_add_ps(_mm_loadu_ps(&yf[1][k]), im));
    }
    const float xr = xf[0][x_off + PART_LEN], xi = xf[1][x_off + PART_LEN];
    const float wr = wf[0][w_off + PART_LEN], wi = wf[1][w_off + PART_LEN];
    yf[0][PART_LEN] += xr * wr - xi * wi;
    yf[1][PART_LEN] += xr * wi + xi * wr;
  }
}

void ScaleErrorSse2(const float x_pow[PART_LEN1], float ef[2][PART_LEN1], float mu,
                    float threshold) {
  const __m128 eps = _mm_set1_ps(1e-10f);
  const __m128 thr = _mm_set1_ps(threshold);
  const __m128 vmu = _mm_set1_ps(mu);
  for (int k = 0; k < PART_LEN; k += 4) {
    const __m128 p = _mm_add_ps(_mm_loadu_ps(x_pow + k), eps);
    __m128 er = _mm_div_ps(_mm_loadu_ps(&ef[0][k]), p);
    __m128 ei = _mm_div_ps(_mm_loadu_ps(&ef[1][k]), p);
    const __m128 a = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(ei, ei)));
    const __m128 big = _mm_cmpgt_ps(a, thr);
    const __m128 scale = _mm_div_ps(thr, _mm_add_ps(a, eps));
    const __m128 factor = _mm_or_ps(_mm_and_ps(big, scale), _mm_andnot_ps(big, _mm_set1_ps(1.f)));
    er = _mm_mul_ps(_mm_mul_ps(er, factor), vmu);
    ei = _mm_mul_ps(_mm_mul_ps(ei, factor), vmu);
    _mm_storeu_ps(&ef[0][k], er);
    _mm_storeu_ps(&ef[1][k], ei);
  }
  ScaleBin(x_pow, ef, mu, threshold, PART_LEN);
}

void FilterAdaptationSse2(AecTransform* t, int partitions, int block_pos,
                          const float xf[2][kAecMaxPartitions * PART_LEN1],
                          const float ef[2][PART_LEN1],
                          float wf[2][kAecMaxPartitions * PART_LEN1]) {
  // The aligned stores below need this alignment; with k a multiple of 4, 2 * k floats is a
  // multiple of 32 bytes.
  alignas(16) float g[PART_LEN2];
  for (int p = 0; p < partitions; ++p) {
    const int x_off = Partition(p, block_pos, partitions) * PART_LEN1;
    for (int k = 0; k < PART_LEN; k += 4) {
      const __m128 xr = _mm_loadu_ps(&xf[0][x_off + k]);
      const __m128 xi = _mm_loadu_ps(&xf[1][x_off + k]);
      const __m128 er = _mm_loadu_ps(&ef[0][k]);
      const __m128 ei = _mm_loadu_ps(&ef[1][k]);
      const __m128 re = _mm_add_ps(_mm_mul_ps(xr, er), _mm_mul_ps(xi, ei));
      const __m128 im = _mm_sub_ps(_mm_mul_ps(xr, ei), _mm_mul_ps(xi, er));
      // Interleaves into the packed layout: the low lanes give re0 im0 re1 im1, the high lanes re2
      // im2 re3 im3.
      _mm_store_ps(g + 2 * k, _mm_unpacklo_ps(re, im));
      _mm_store_ps(g + 2 * k + 4, _mm_unpackhi_ps(re, im));
    }
    g[1] = xf[0][x_off + PART_LEN] * ef[0][PART_LEN] + xf[1][x_off + PART_LEN] * ef[1][PART_LEN];
    ConstrainAndAdd(t, g, wf, p * PART_LEN1);
  }
}

void SuppressSse2(const float h[PART_LEN1], float ef[2][PART_LEN1]) {
  for (int k = 0; k < PART_LEN; k += 4) {
    const __m128 g = _mm_loadu_ps(h + k);
    _mm_storeu_ps(&ef[0][k], _mm_mul_ps(_mm_loadu_ps(&ef[0][k]), g));
    _mm_storeu_ps(&ef[1][k], _mm_mul_ps(_mm_loadu_ps(&ef[1][k]), g));
  }
  ef[0][PART_LEN] *= h[PART_LEN];
  ef[1][PART_LEN] *= h[PART_LEN];
}

void UpdateCoherenceSse2(int mult, bool extended, const float ef[2][PART_LEN1],
                         const float df[2][PART_LEN1], const float xf[2][PART_LEN1],
                         AecCoherenceState* s, int16_t* diverge_state, int32_t* extreme) {
  float a, b;
  SmoothingPair(mult, extended, &a, &b);
  const __m128 va = _mm_set1_ps(a);
  const __m128 vb = _mm_set1_ps(b);
  const __m128 floor15 = _mm_set1_ps(15.f);
  auto smooth = [&](float* dst, __m128 v) {
    _mm_storeu_ps(dst, _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(dst)), _mm_mul_ps(vb, v)));
  };
  for (int k = 0; k < PART_LEN; k += 4) {
    const __m128 dr = _mm_loadu_ps(&df[0][k]), di = _mm_loadu_ps(&df[1][k]);
    const __m128 er = _mm_loadu_ps(&ef[0][k]), ei = _mm_loadu_ps(&ef[1][k]);
    const __m128 xr = _mm_loadu_ps(&xf[0][k]), xi = _mm_loadu_ps(&xf[1][k]);
    smooth(s->sd + k, _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di)));
    smooth(s->se + k, _mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(ei, ei)));
    smooth(s->sx + k, _mm_max_ps(_mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)), floor15));
    // Cross spectra are interleaved (re, im) per bin.
    const __m128 de_re = _mm_add_ps(_mm_mul_ps(dr, er), _mm_mul_ps(di, ei));
    const __m128 de_im = _mm_sub_ps(_mm_mul_ps(dr, ei), _mm_mul_ps(di, er));
    const __m128 dx_re = _mm_add_ps(_mm_mul_ps(dr, xr), _mm_mul_ps(di, xi));
    const __m128 dx_im = _mm_sub_ps(_mm_mul_ps(dr, xi), _mm_mul_ps(di, xr));
    smooth(&s->sde[k][0], _mm_unpacklo_ps(de_re, de_im));
    // Four bins of (re, im) pairs fill eight floats, so the high half belongs at bin k + 2.
    smooth(&s->sde[k + 2][0], _mm_unpackhi_ps(de_re, de_im));
    smooth(&s->sxd[k][0], _mm_unpacklo_ps(dx_re, dx_im));
    smooth(&s->sxd[k + 2][0], _mm_unpackhi_ps(dx_re, dx_im));
  }
  // Bin 128 must be updated before Divergence, which sums over all 129 bins.
  UpdateBin(a, b, ef, df, xf, s, PART_LEN);
  Divergence(s, diverge_state, extreme);
}

// Entries are matched to AecCoreKernels by position, so the order must follow the struct. Slots
// without a vector version reuse the portable function.
const AecCoreKernels kSse2 = {FilterFarSse2,       ScaleErrorSse2,         FilterAdaptationSse2,
                              OverdrivePortable,   SuppressSse2,           CoherencePortable,
                              UpdateCoherenceSse2, StoreAsComplexPortable, PartitionDelayPortable,
                              WindowPortable};
#endif

// Starts at the portable table and is written only inside call_once. Callers read it after
// call_once has returned, when that write is complete, so no further lock is needed.
const AecCoreKernels* g_kernels = &kAecPortableKernels;
std::once_flag g_kernels_once;

}  // namespace

const AecCoreKernels kAecPortableKernels = {
    FilterFarPortable,      ScaleErrorPortable, FilterAdaptationPortable, OverdrivePortable,
    SuppressPortable,       CoherencePortable,  UpdateCoherencePortable,  StoreAsComplexPortable,
    PartitionDelayPortable, WindowPortable};

#if defined(__SSE2__)
const AecCoreKernels* const kAecSse2Kernels = &kSse2;
#else
const AecCoreKernels* const kAecSse2Kernels = nullptr;
#endif

const AecCoreKernels* AecCoreInstallKernels() {
  // Chosen once: every core creation rewriting a shared table would race running cores.
  std::call_once(g_kernels_once, [] {
    // Builds the curves up front so that the first audio block does not pay for them.
    GetCurves();
#if defined(__SSE2__)
    if (cpu_has_feature(kCpuFeatureSse2)) {
      g_kernels = &kSse2;
      APM_LOG("[core] sse2\n");
    }
#endif
  });
  return g_kernels;
}

const float* AecSqrtHanning() { return GetCurves().hanning; }
const float* AecWeightCurve() { return GetCurves().weight; }
const float* AecOverdriveCurve() { return GetCurves().overdrive; }

}  // namespace pelmor_apm
