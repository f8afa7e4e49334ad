// Fixed-point resampling kernels of the general resampler: 2:1 and 4:1 all-pass decimators,
// 1:2 and 1:4 all-pass interpolators, the AR2 + polyphase FIR decimator and the ARMA4 / 2x
// + 144-phase FIR interpolator. Integer only; every output is saturated to 16 bits. State
// words live in the general resampler's state.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SILK_RESAMPLER_KERNELS_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SILK_RESAMPLER_KERNELS_H_

#include <cstdint>

namespace pelmor_apm {

struct GeneralResampleState;

// (a * b) >> 16 with b taken as its low 16 bits, signed.
inline int32_t SMULWB(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
// SMULWB(a, b) + a * RSHIFT_ROUND(b, 16).
int32_t SMULWW(int32_t a, int32_t b);
inline int32_t RSHIFT_ROUND(int32_t x, int s) { return ((x >> (s - 1)) + 1) >> 1; }
inline int16_t sat16(int32_t x) {
  return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

void silk_down2(int32_t* state, int16_t* out, const int16_t* in, int32_t count);
void silk_down4(int32_t* state, int16_t* out, const int16_t* in, int32_t count);
void silk_up2(int32_t* state, int16_t* out, const int16_t* in, int32_t count);
void silk_up4(int32_t* state, int16_t* out, const int16_t* in, int32_t count);
void silk_ar2(int32_t* state, int32_t* out_q8, const int16_t* in, const int16_t* coefficients,
              int32_t count);
void silk_arma4(int32_t* state, int16_t* out, const int16_t* in, const int16_t* coefficients,
                int32_t count);

// Core kernels over the general resampler state.
void silk_down_fir(GeneralResampleState* state, int16_t* out, const int16_t* in, int32_t count);
void silk_iir_fir(GeneralResampleState* state, int16_t* out, const int16_t* in, int32_t count);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SILK_RESAMPLER_KERNELS_H_
