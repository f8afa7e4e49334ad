// Cost of one 10 ms capture frame through the APM at 48 kHz: stereo with the pipeline's
// configuration (noise suppression and AGC) and with echo cancellation, and one microphone by
// stage. The real-time factor is seconds of audio processed per second of work.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"

namespace {

void QuietLog(const char*, int) {}

// Runs the capture chain over 10 ms frames of noise at 48 kHz with `channels` channels.
void RunCaptureChain(benchmark::State& state, uint8_t aec, uint8_t agc, int channels) {
  pelmor_apm::PelmorAP_SetLogCallback(QuietLog);
  pelmor_apm::PelmorAPHandle* h = pelmor_apm::PelmorAP_Create(aec, 1, agc, 0);
  pelmor_apm::PelmorAP_Init(h, channels, 1, 48000, 16000, 48000);
  const int frame_samples = 480 * channels;  // 10 ms
  constexpr int kFrames = 100;
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss(0.f, 1000.f);
  std::vector<int16_t> input(static_cast<size_t>(frame_samples) * kFrames);
  for (int16_t& v : input) v = static_cast<int16_t>(gauss(rng));
  std::vector<int16_t> out(frame_samples);
  size_t frame = 0;
  for (auto _ : state) {
    int n = 0;
    pelmor_apm::PelmorAP_ProcessCaptureAudio(h, &input[frame_samples * (frame % kFrames)],
                                             frame_samples, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    ++frame;
  }
  state.counters["realtime_x"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  pelmor_apm::PelmorAP_Destroy(h);
  pelmor_apm::PelmorAP_SetLogCallback(nullptr);
}

// Two channels, noise suppression and AGC; with echo cancellation when the argument is 1.
void BM_CaptureChain(benchmark::State& state) {
  RunCaptureChain(state, static_cast<uint8_t>(state.range(0)), 1, 2);
}
BENCHMARK(BM_CaptureChain)->Arg(0)->Arg(1);

// One microphone: noise suppression alone (0), with AGC (1), with AGC and echo cancellation (2).
void BM_CaptureChainMono(benchmark::State& state) {
  const int stages = static_cast<int>(state.range(0));
  RunCaptureChain(state, stages >= 2 ? 1 : 0, stages >= 1 ? 1 : 0, 1);
}
BENCHMARK(BM_CaptureChainMono)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
