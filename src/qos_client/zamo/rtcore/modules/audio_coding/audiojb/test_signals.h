// Test inputs of the concealment and time-stretching tests.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TEST_SIGNALS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TEST_SIGNALS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace rtcore_qos {
namespace test {

// A pulse train of `pitch_hz` through a two-pole resonance at 700 Hz: strongly periodic, with
// a speech-like waveform inside each period. Peak amplitude `amplitude`; the filter has settled
// before the first returned sample.
inline std::vector<int16_t> Vowel(int fs_hz, size_t length, int amplitude, double pitch_hz = 100) {
  const size_t warm_up = static_cast<size_t>(fs_hz / 10);
  const double r = 0.95;
  const double a1 = 2 * r * std::cos(2 * M_PI * 700 / fs_hz);
  const double a2 = -r * r;
  const double period = fs_hz / pitch_hz;
  std::vector<double> y(warm_up + length, 0.0);
  double next_pulse = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    double x = 0;
    if (i >= next_pulse) {
      x = 1;
      next_pulse += period;
    }
    y[i] = x + (i >= 1 ? a1 * y[i - 1] : 0) + (i >= 2 ? a2 * y[i - 2] : 0);
  }
  double peak = 0;
  for (size_t i = warm_up; i < y.size(); ++i) peak = std::max(peak, std::abs(y[i]));
  std::vector<int16_t> out(length);
  for (size_t i = 0; i < length; ++i)
    out[i] = static_cast<int16_t>(std::lround(y[warm_up + i] / peak * amplitude));
  return out;
}

// Largest absolute difference of neighbouring samples.
inline int LargestStep(const std::vector<int16_t>& signal) {
  int step = 0;
  for (size_t i = 1; i < signal.size(); ++i)
    step = std::max(step, std::abs(signal[i] - signal[i - 1]));
  return step;
}

// Normalised correlation of two equally long pieces.
inline double Correlation(const int16_t* a, const int16_t* b, size_t length) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < length; ++i) {
    const double x = a[i];
    const double y = b[i];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

}  // namespace test
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TEST_SIGNALS_H_
