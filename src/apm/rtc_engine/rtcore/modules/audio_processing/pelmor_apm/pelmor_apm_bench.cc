// Cost of one 10 ms capture frame through the APM at 48 kHz stereo: the pipeline's
// configuration (noise suppression and AGC), and the same with echo cancellation. The
// real-time factor is seconds of audio processed per second of work.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"

namespace {

void QuietLog(const char*, int) {}

void BM_CaptureChain(benchmark::State& state) {
  const uint8_t aec = static_cast<uint8_t>(state.range(0));
  pelmor_apm::PelmorAP_SetLogCallback(QuietLog);
  pelmor_apm::PelmorAPHandle* h = pelmor_apm::PelmorAP_Create(aec, 1, 1, 0);
  pelmor_apm::PelmorAP_Init(h, 2, 1, 48000, 16000, 48000);
  constexpr int kFrame = 960;  // 10 ms, two channels
  constexpr int kFrames = 100;
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss(0.f, 1000.f);
  std::vector<int16_t> input(kFrame * kFrames);
  for (int16_t& v : input) v = static_cast<int16_t>(gauss(rng));
  std::vector<int16_t> out(kFrame);
  size_t frame = 0;
  for (auto _ : state) {
    int n = 0;
    pelmor_apm::PelmorAP_ProcessCaptureAudio(h, &input[kFrame * (frame % kFrames)], kFrame,
                                             out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    ++frame;
  }
  state.counters["realtime_x"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  pelmor_apm::PelmorAP_Destroy(h);
  pelmor_apm::PelmorAP_SetLogCallback(nullptr);
}
// 0: noise suppression and AGC; 1: with echo cancellation.
BENCHMARK(BM_CaptureChain)->Arg(0)->Arg(1);

// One microphone at 48 kHz: noise suppression alone (0), with AGC (1), with AGC and echo
// cancellation (2).
void BM_CaptureChainMono(benchmark::State& state) {
  const int stages = static_cast<int>(state.range(0));
  pelmor_apm::PelmorAP_SetLogCallback(QuietLog);
  pelmor_apm::PelmorAPHandle* h =
      pelmor_apm::PelmorAP_Create(stages >= 2 ? 1 : 0, 1, stages >= 1 ? 1 : 0, 0);
  pelmor_apm::PelmorAP_Init(h, 1, 1, 48000, 16000, 48000);
  constexpr int kFrame = 480;  // 10 ms
  constexpr int kFrames = 100;
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss(0.f, 1000.f);
  std::vector<int16_t> input(kFrame * kFrames);
  for (int16_t& v : input) v = static_cast<int16_t>(gauss(rng));
  std::vector<int16_t> out(kFrame);
  size_t frame = 0;
  for (auto _ : state) {
    int n = 0;
    pelmor_apm::PelmorAP_ProcessCaptureAudio(h, &input[kFrame * (frame % kFrames)], kFrame,
                                             out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    ++frame;
  }
  state.counters["realtime_x"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  pelmor_apm::PelmorAP_Destroy(h);
  pelmor_apm::PelmorAP_SetLogCallback(nullptr);
}
BENCHMARK(BM_CaptureChainMono)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
