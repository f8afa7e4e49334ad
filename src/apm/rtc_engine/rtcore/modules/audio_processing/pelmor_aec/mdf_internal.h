// Helpers shared by the adaptive echo canceller and its spectral residual estimator.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_INTERNAL_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_INTERNAL_H_

namespace pelmor_apm {

struct EchoState;

// Rounds to the nearest 16-bit value, saturating; not-a-number gives 0.
float mdf_round16(float v);
// Bin powers 0..N/2 of a packed spectrum of N reals.
void mdf_power_spectrum(const float* X, float* ps, int N);
// |sum a b| / sqrt(sum a^2 sum b^2), with a zero product of sums counting as 1.
float mdf_coherence(const float* a, const float* b, int count);
// The estimator's arrays and creation values; its part of the canceller reset.
void spectral_residual_init(EchoState* st);
void spectral_residual_reset(EchoState* st);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_MDF_INTERNAL_H_
