// Band splitting of the capture chain: the fixed-point two-band quadrature mirror filter pair
// used at 32000 Hz (each side three cascaded first-order all-pass sections per branch), and
// the fixed-point division helpers of the digital gain compressor.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SPLITTING_FILTER_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SPLITTING_FILTER_H_

#include <cstddef>
#include <cstdint>

namespace pelmor_apm {

constexpr size_t kQmfMaxBandLength = 320;
constexpr int kQmfStateLength = 6;

// Splits `in_length` samples (even, at most 640) into in_length / 2 low-band and high-band
// samples. Each state holds 6 values; clear them before a new stream.
void qmf_analysis(const int16_t* in, size_t in_length, int16_t* low, int16_t* high, int32_t* state1,
                  int32_t* state2);
// Merges two bands of `band_length` samples (at most 320) into 2 * band_length samples.
void qmf_synthesis(const int16_t* low, const int16_t* high, size_t band_length, int16_t* out,
                   int32_t* state1, int32_t* state2);

// a / b truncated toward zero, b taken as its low 16 bits (signed); 0x7FFFFFFF when that is 0.
int32_t div_w32_w16(int32_t a, int32_t b);
// The same quotient cut to 16 bits; 0x7FFF when the divisor is 0.
int16_t div_w32_w16_res16(int32_t a, int32_t b);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SPLITTING_FILTER_H_
