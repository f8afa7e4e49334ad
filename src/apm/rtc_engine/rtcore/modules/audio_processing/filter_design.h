// Low-pass design (bilinear transform, inverse-Chebyshev second-order sections) and the float
// section cascade that runs the designed filters. All filters are direct form I with explicit
// histories, so blocks of any size give the result of one long block.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_FILTER_DESIGN_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_FILTER_DESIGN_H_

namespace pelmor_apm {

// Maps num(s)/den(s) of degree n (ascending powers of s) to b(z)/a(z) with
// s = (1 - z^-1)/(1 + z^-1), normalised so that a[0] = 1. b and a hold n + 1 values.
void bilinear(const float* num, const float* den, float* b, float* a, int n);

// Inverse-Chebyshev low-pass of order N as N/2 second-order sections (3 + 3 floats each in b
// and a). Edges fp (passband) and fs (stopband) in cycles per sample; `atten_db` the stopband
// attenuation. Unit gain at DC. Nothing for N < 2.
void fda_lowpass_design(int N, float* b, float* a, float fp, float fs, float atten_db);

// Runs `sections` sections of order w in place over `count` floats. Each section keeps w + 1
// input and w + 1 output history values (in x_history and y_history, section after section).
// An output above 1e10 in magnitude is a fatal error (unstable filter); below 1e-6 it is 0.
void filterc(const float* b, const float* a, int w, int sections, float* data, int count,
             float* x_history, float* y_history);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_FILTER_DESIGN_H_
