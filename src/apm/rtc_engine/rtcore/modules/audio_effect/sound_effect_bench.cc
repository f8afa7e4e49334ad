// Per-10-ms cost of the effect chain at 48 kHz: with every stage off, with each voice-changer
// preset, with a beautify preset (graphic equaliser and output gain), with a reverb preset,
// and in stereo with beautify and reverb together. The chain's setup log lines appear among
// the results.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_effect/sound_effect_interface.h"

namespace {

constexpr int kRate = 48000;

std::vector<int16_t> Voice(size_t n) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(6000 * std::sin(0.03 * i) + 2000 * std::sin(0.41 * i));
  }
  return x;
}

// range(0): channels; range(1): voice preset; range(2): beautify preset; range(3): reverb.
void BM_SoundEffectFrame(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  SoundEffectHandle* h = SoundEffect_Create(kRate, channels);
  SoundEffect_SetVoiceChangerPreMode(h, static_cast<int>(state.range(1)));
  if (state.range(2) > 0) SoundEffect_SetBeautifyPreMode(h, static_cast<int>(state.range(2)));
  if (state.range(3) > 0) SoundEffect_SetReverbPreMode(h, static_cast<int>(state.range(3)));
  const int count = channels * kRate / 100;
  const std::vector<int16_t> in = Voice(count);
  std::vector<int16_t> out(2 * count);
  int produced = 0;
  for (auto _ : state) {
    SoundEffect_Process(h, in.data(), count, out.data(), &produced);
    benchmark::DoNotOptimize(out.data());
  }
  SoundEffect_Destroy(h);
}
BENCHMARK(BM_SoundEffectFrame)
    ->ArgNames({"ch", "voice", "beautify", "reverb"})
    ->Args({1, 0, 0, 0})
    ->Args({1, 1, 0, 0})  // pitch down
    ->Args({1, 4, 0, 0})  // phaser
    ->Args({1, 5, 0, 0})  // pitch, phaser, tremolo
    ->Args({1, 6, 0, 0})  // reverb preset 7
    ->Args({1, 7, 0, 0})  // feedback delay
    ->Args({1, 8, 0, 0})  // voice changer echo
    ->Args({1, 9, 0, 0})  // pitch and reverb
    ->Args({1, 0, 2, 0})  // beautify
    ->Args({1, 0, 0, 8})  // reverb alone
    ->Args({2, 0, 2, 8});

}  // namespace
