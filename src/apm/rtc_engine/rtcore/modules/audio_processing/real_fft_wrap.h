// The real-FFT entry points that the echo-suppression and effect code call by their
// dependency names, over the module's own real transform (power-of-two sizes only).
//
// Packed order everywhere: DC, Re1, Im1, ..., Re(n/2-1), Im(n/2-1), Nyquist, e^(-j) sign.
//   spx_fft:     forward, scaled by 1/n.        spx_ifft:    inverse, unscaled
//   kiss_fftr2:  forward, unscaled.             kiss_fftri2: inverse, unscaled
// so spx_ifft(spx_fft(x)) = x and kiss_fftri2(kiss_fftr2(x)) = n x.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_REAL_FFT_WRAP_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_REAL_FFT_WRAP_H_

#include <cstddef>

// Null for a size that is not a power of two from 2 to 65536, or when memory runs out.
void* spx_fft_init(int size);
void spx_fft_destroy(void* table);
// In place allowed (in == out).
void spx_fft(void* table, const float* in, float* out);
void spx_ifft(void* table, const float* in, float* out);

struct KissFftrState;
typedef KissFftrState* kiss_fftr_cfg;

// With a null `lenmem` the configuration is allocated (free it with kiss_fftr_free);
// otherwise `mem` is used when it is non-null and *lenmem is large enough, and *lenmem is set
// to the size needed. Null for a size that is not a power of two from 2 to 65536.
kiss_fftr_cfg kiss_fftr_alloc(int nfft, int inverse_fft, void* mem, size_t* lenmem);
void kiss_fftr_free(kiss_fftr_cfg cfg);
void kiss_fftr2(kiss_fftr_cfg cfg, const float* timedata, float* freqdata);
void kiss_fftri2(kiss_fftr_cfg cfg, const float* freqdata, float* timedata);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_REAL_FFT_WRAP_H_
