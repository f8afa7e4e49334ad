// The general resampler: mono 16-bit audio between any two rates from 8000 to 192000 Hz in
// fixed point. Inputs above 48 kHz are first halved (or quartered), outputs above 48 kHz are
// doubled (or quadrupled) at the end, and a core kernel chosen from the rate ratio does the
// rest (AR2 + polyphase FIR decimation, ARMA4 or 2x all-pass + 144-phase FIR interpolation,
// the 2x interpolator, or a copy). One state per direction and channel; no allocation.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_GENERAL_RESAMPLER_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_GENERAL_RESAMPLER_H_

#include <cstdint>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"

namespace pelmor_apm {

constexpr int32_t kGeneralResampleMarker = 123456789;
constexpr int kGeneralResampleCopyBuffer = 1922;
constexpr int32_t kGeneralResampleMinRate = 8000;
constexpr int32_t kGeneralResampleMaxRate = 192000;

struct GeneralResampleState;
typedef void (*GeneralResampleCoreFn)(GeneralResampleState* state, int16_t* out, const int16_t* in,
                                      int32_t count);
typedef void (*GeneralResampleStageFn)(int32_t* state, int16_t* out, const int16_t* in,
                                       int32_t count);

struct GeneralResampleState {
  Upsample2State iir;  // IIR / all-pass state (also the 2x interpolators' and ARMA4's)
  int32_t fir[16];     // FIR history
  int32_t down2[2];    // 2:1 decimator before the FIR decimator
  GeneralResampleCoreFn core;
  GeneralResampleStageFn up2;  // 2x interpolator inside silk_iir_fir
  int32_t batch_size;
  int32_t inv_ratio_q16;
  int32_t fir_fracs;
  int32_t input_2x;
  const int16_t* coefs;
  int32_t pre_state[2];
  int32_t post_state[2];
  GeneralResampleStageFn pre;
  GeneralResampleStageFn post;
  int32_t batch_size_prepost;
  int32_t ratio_q16;
  int32_t n_pre;
  int32_t n_post;
  int32_t marker;
  int16_t copy[kGeneralResampleCopyBuffer];
};

// Clears the state and prepares it for in_rate -> out_rate. Returns 0, or -1 when either
// rate is outside 8000..192000 (the state stays cleared and unusable).
int general_resample_cfg(GeneralResampleState* state, int32_t in_rate, int32_t out_rate);
// Converts `count` samples; writes count x out_rate / in_rate samples (exact for 10 and 20 ms
// blocks). `in` may equal `out` for at most 1922 samples. Returns 0, or -1 for an
// unconfigured state, a negative count or an in-place block longer than the copy buffer
// (nothing written).
int general_resample_proc(GeneralResampleState* state, int16_t* out, const int16_t* in,
                          int32_t count);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_GENERAL_RESAMPLER_H_
