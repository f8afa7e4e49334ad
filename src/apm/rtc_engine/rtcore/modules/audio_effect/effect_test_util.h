// Signals and measures shared by the effect tests.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_EFFECT_TEST_UTIL_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_EFFECT_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/log_forwarding.h"

namespace effect_test {

// The effect code's lines go to the kit's logger: CaptureKitLog starts recording them (every
// call site starts afresh), TakeKitLog stops and returns them joined, each ending in a newline.
inline std::unique_ptr<rtc::LogCaptureForTest>& KitLogCapture() {
  static std::unique_ptr<rtc::LogCaptureForTest> capture;
  return capture;
}
inline void CaptureKitLog() {
  rtc::ResetLogForwardingForTest();
  KitLogCapture() = std::make_unique<rtc::LogCaptureForTest>();
}
inline std::string TakeKitLog() {
  std::string text;
  if (KitLogCapture()) {
    for (const std::string& line : KitLogCapture()->lines()) text += line;
    KitLogCapture().reset();
  }
  return text;
}

inline std::vector<int16_t> Tone(int n, double frequency, int rate, double amplitude) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) {
    v[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * frequency * i / rate));
  }
  return v;
}

inline std::vector<int16_t> Noise(int n, int amplitude, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(dist(gen));
  return v;
}

// Root mean square of v[from..to).
inline double Rms(const std::vector<int16_t>& v, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return to > from ? std::sqrt(sum / (to - from)) : 0;
}

// Largest |out[t] - in[t - delay]| over t in [from, out.size()).
inline int MaxDelayedError(const std::vector<int16_t>& in, const std::vector<int16_t>& out,
                           size_t delay, size_t from) {
  int worst = 0;
  for (size_t t = from; t < out.size(); ++t) {
    const int want = t >= delay ? in[t - delay] : 0;
    worst = std::max(worst, std::abs(out[t] - want));
  }
  return worst;
}

}  // namespace effect_test

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_EFFECT_TEST_UTIL_H_
