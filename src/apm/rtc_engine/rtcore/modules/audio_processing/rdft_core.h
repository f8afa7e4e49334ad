// In-place real DFT of a power-of-two length shared by the module's transforms.
//
// Forward (sign +1): a[0] = sum x[j], a[1] = sum x[j] (-1)^j, and for 0 < k < n/2
// a[2k] = sum x[j] cos(2 pi j k / n), a[2k+1] = sum x[j] sin(2 pi j k / n).
// Inverse (sign -1): x[j] = (a[0] + a[1] (-1)^j) / 2 + sum_k (a[2k] cos + a[2k+1] sin), which
// is n/2 times the input after a forward transform.
//
// Tables: `w` holds `nw` floats of complex twiddles followed by `nc` floats of cosines; both
// are built for a length of 4 * nw (4 * nc) and serve every shorter length. The transform
// runs as: even/odd samples packed into n/2 complex values, digit reversal, complex
// butterflies (first stage, middle stages, last stage), then real post-processing (forward),
// or real pre-processing first (inverse). The first-stage, middle-stage and both real
// processing kernels are called through a table so that faster versions can replace them.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_RDFT_CORE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_RDFT_CORE_H_

#include <cstddef>

namespace pelmor_apm {

// Complex butterflies on m interleaved complex values (after digit reversal), sign +1 for
// e^(+i) twiddles, -1 for e^(-i).
typedef void (*RdftFirstStageFn)(int m, float* a);
typedef void (*RdftMiddleStageFn)(int m, int span, float* a, int nw, const float* w, int sign);
// Real post-processing (forward) and pre-processing (inverse) of n reals.
typedef void (*RdftRealFn)(int n, float* a, int nc, const float* c);

struct RdftKernels {
  RdftFirstStageFn first_stage;
  RdftMiddleStageFn middle_stage;
  RdftRealFn forward_post;
  RdftRealFn backward_pre;
};

// The process-wide kernel table; holds the portable kernels from program start.
extern RdftKernels g_rdft_kernels;
void RdftInstallPortableKernels();

// Portable kernels.
void RdftFirstStageC(int m, float* a);
void RdftMiddleStageC(int m, int span, float* a, int nw, const float* w, int sign);
void RdftForwardPostC(int n, float* a, int nc, const float* c);
void RdftBackwardPreC(int n, float* a, int nc, const float* c);

// Builds `nw` floats of twiddles (for length 4 * nw) and `nc` cosines (for length 4 * nc).
void RdftMakeTwiddles(int nw, float* w);
void RdftMakeCosines(int nc, float* c);

// The transform itself; n a power of two (at least 2), nw and nc at least n / 4.
void RdftTransform(int n, int sign, float* a, int nw, const float* w, int nc, const float* c);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_RDFT_CORE_H_
