// Fixed-point signal routines shared by concealment, merge, normal output, time stretching and
// the background-noise estimator. Samples are signed 16-bit, gains Q14 (16384 = 1.0), ramp
// slopes Q20; products are 32-bit and results are stored as 16 bits without saturation.
// Stateless.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DSP_HELPER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DSP_HELPER_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class DspHelper {
 public:
  static const int16_t kParabolaCoefficients[17][3];

  // Ramps the gain from `factor` by `increment` per sample (capped at 1.0, floored at 0);
  // returns the gain after the last update.
  static int RampSignal(int16_t* signal, size_t length, int factor, int increment);
  // The same ramp from `input` to `output`; the final gain is written back to `factor`.
  static void UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                           int16_t* output);
  // Ramps down from 1.0 by `mute_slope` per sample, no clamping.
  static void MuteSignal(int16_t* signal, int mute_slope, size_t length);
  // Linear fade from input1 to input2; the final mix factor is written back.
  static void CrossFade(const int16_t* input1, const int16_t* input2, size_t length,
                        int16_t* mix_factor, int16_t factor_decrement, int16_t* output);
  // Lag in [min_lag, max_lag] with the smallest sum of |signal[i] - signal[i - lag]|; `signal`
  // must be preceded by max_lag samples.
  static size_t MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag, size_t length,
                              int32_t* distortion_value);
  // Finds `num_peaks` peaks of `data` and refines them to the full-rate grid. With one peak
  // the fit may read data[data_length].
  static void PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                            size_t* peak_index, int16_t* peak_value);
  static void ParabolicFit(int16_t* signal_points, int fs_mult, size_t* peak_index,
                           int16_t* peak_value);
  // FIR decimation to 4 kHz; 0, or -1 for an unsupported rate or too short an input.
  static int DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                              int input_rate_hz, bool compensate_delay, int16_t* output);
  // Left shift for a non-negative count, right shift by -shift otherwise, in wrapping 32-bit
  // form; a count of 32 or more shifts every bit out.
  static int32_t ShiftLeft(int32_t value, int shift);
  // Taps of DownsampleTo4kHz's filter for the rate; 0 for an unsupported rate.
  static size_t DownsampleFilterLength(int input_rate_hz);
  // Cross-correlation over `cross_correlation_length` lags, scaled against overflow; returns
  // the right shift used.
  static int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                           size_t sequence_1_length,
                                           size_t cross_correlation_length,
                                           int cross_correlation_step, int32_t* cross_correlation);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DSP_HELPER_H_
