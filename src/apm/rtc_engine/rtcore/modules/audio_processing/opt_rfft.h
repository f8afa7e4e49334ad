// Configurable real DFT of up to 512 points (audio fingerprint) and a mixed-radix complex FFT
// of radices 2, 3, 4 and 5 (speech/music classifier, 480 points).
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_OPT_RFFT_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_OPT_RFFT_H_

#include <cstddef>
#include <cstdint>

namespace pelmor_apm {

constexpr int kOptRfftMaxLength = 512;
constexpr int kOptRfftWrongLength = -1;

struct OptRfftCfg {
  int32_t n;
  int32_t ip[64];  // ip[0], ip[1]: sizes of the twiddle and cosine tables (n/4 each)
  float w[256];
};

// n a power of two from 2 to 512; anything else is a fatal programming error. Returns 0.
int opt_rfftcfg(OptRfftCfg* cfg, int n);
// Forward real DFT in place (order of rdft_core.h, no scaling); 0, or -1 when n differs from
// the configured length (data untouched).
int opt_rfft(const OptRfftCfg* cfg, float* data, int n);
// The inverse direction: n/2 times the input after a forward transform; 0 or -1 as above.
int opt_rfft_inverse(const OptRfftCfg* cfg, float* data, int n);
// Full n-point spectrum X[k] = sum x[j] e^(-2 pi i j k / n) from opt_rfft's output.
void opt_rfft_spectrum(float* re, float* im, const float* data, int n);

struct CfftComplex {
  float r;
  float i;
};

constexpr int kCfftMaxFactors = 8;

struct CfftState {
  int32_t nfft;
  float scale;
  int32_t shift;  // -1 when the twiddles are owned, else log2(base nfft / nfft)
  int16_t factors[2 * kCfftMaxFactors];
  int16_t* bitrev;
  const CfftComplex* twiddles;
  CfftComplex* owned_twiddles;
  // Per stage, the twiddles the stage multiplies with, laid out for the lane kernels: for each
  // radix q the m input twiddles (real parts, then imaginary parts), then the p roots of the
  // stage's small DFT (real, imaginary pairs). Null for lengths the lane kernels do not take.
  float* stage_twiddles;
  bool owns_state;  // false when the state lives in caller memory
};

// With a null `memory_length` the state is allocated. Otherwise `memory` is used when it is
// non-null and *memory_length is large enough, and *memory_length is set to the size needed.
// With `base`, twiddles are borrowed from that larger state. Null on a length with a prime
// factor above 5, an unusable base, short memory or failed allocation.
CfftState* cfft_alloc_shared(int nfft, void* memory, size_t* memory_length, const CfftState* base);
CfftState* cfft_alloc(int nfft);
void cfft_free(CfftState* state);
// Forward DFT with e^(-2 pi i j k / nfft), divided by nfft. `in` and `out` must differ.
void cfft_forward(const CfftState* state, const CfftComplex* in, CfftComplex* out);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_OPT_RFFT_H_
