// Inner kernels of the frequency-domain adaptive echo canceller, on spectra in packed order
// (DC, Re1, Im1, ..., Nyquist) of N reals, one loudspeaker and one microphone. A portable and
// an SSE2 set compute the same results; the canceller calls them through a process-wide table.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_KERNELS_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_KERNELS_H_

namespace pelmor_apm {

// acc = sum over B blocks (stride N) of X_b * W_b as complex products.
typedef void (*MdfProductFn)(const float* X, const float* W, float* acc, int N, int B);
// prop[i] = sqrt(1 + sum of squares of block i of the P filters), normalised; returns the
// index of the largest block (the first of equal ones; 0 when none exceeds 1).
typedef int (*MdfBlockWeightsFn)(const float* W, int N, int M, int P, float* prop);
// PHI_k = p * power_1[k] * conj(X_k) * E_k.
typedef void (*MdfGradientFn)(const float* power_1, float p, const float* X, const float* E,
                              float* PHI, int N);

struct MdfKernels {
  MdfProductFn product;             // acc = sum of products
  MdfProductFn product_accumulate;  // acc += sum of products
  MdfBlockWeightsFn block_weights;
  MdfGradientFn gradient;
};

extern const MdfKernels kMdfPortableKernels;
// Null where the build has no SSE2.
extern const MdfKernels* const kMdfSse2Kernels;

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_KERNELS_H_
