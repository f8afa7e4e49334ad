// Test scenes for the echo cancellers: a far end of white or pink noise at -20 dBFS, its echo
// through a delay and a decaying random room response of 150 ms at -6 dB, and the microphone
// (echo plus a little near-end noise). Header-only, for tests.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_TEST_SCENE_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_TEST_SCENE_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace pelmor_apm {
namespace testing_scene {

struct EchoScene {
  std::vector<int16_t> far, echo, mic;
};

inline EchoScene MakeEchoScene(int samples, bool pink, float near_noise_rms, int delay,
                               int rate = 16000) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.f, 1.f);
  EchoScene s;
  std::vector<float> f(samples);
  float state = 0.f, power = 0.f;
  for (int i = 0; i < samples; ++i) {
    const float w = normal(rng);
    state = pink ? 0.95f * state + w : w;
    f[i] = state;
    power += state * state;
  }
  const float scale = 3277.f / std::sqrt(power / samples);
  s.far.resize(samples);
  for (int i = 0; i < samples; ++i) s.far[i] = static_cast<int16_t>(f[i] * scale);

  const int tail = rate * 150 / 1000;  // falling by 60 dB
  std::vector<float> h(delay + tail, 0.f);
  float energy = 0.f;
  for (int i = 0; i < tail; ++i) {
    h[delay + i] = normal(rng) * std::pow(10.f, -3.f * i / tail);
    energy += h[delay + i] * h[delay + i];
  }
  for (float& v : h) v *= 0.5f / std::sqrt(energy);  // -6 dB
  s.echo.resize(samples);
  s.mic.resize(samples);
  // Plain pointers in the inner loop: tests compile unoptimised under CI, where indexing the
  // vectors makes the convolution the bulk of a test's time. Same terms in the same order.
  const float* taps = h.data();
  const int16_t* far = s.far.data();
  for (int i = 0; i < samples; ++i) {
    float acc = 0.f;
    const int first = std::max(0, i - static_cast<int>(h.size()) + 1);
    const float* tap = taps + (i - first);
    for (int j = first; j <= i - delay; ++j) acc += *tap-- * far[j];
    s.echo[i] = static_cast<int16_t>(acc);
    s.mic[i] = static_cast<int16_t>(acc + near_noise_rms * normal(rng));
  }
  return s;
}

// The scene of these arguments, made once per test program: tests of several cancellers run on
// the same scene.
inline const EchoScene& SharedEchoScene(int samples, bool pink, float near_noise_rms, int delay) {
  static std::map<std::tuple<int, bool, float, int>, EchoScene> scenes;
  const auto key = std::make_tuple(samples, pink, near_noise_rms, delay);
  auto it = scenes.find(key);
  if (it == scenes.end()) {
    it = scenes.emplace(key, MakeEchoScene(samples, pink, near_noise_rms, delay)).first;
  }
  return it->second;
}

template <typename T>
double Energy(const T* x, int n) {
  double e = 0.0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

}  // namespace testing_scene
}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_ECHO_TEST_SCENE_H_
