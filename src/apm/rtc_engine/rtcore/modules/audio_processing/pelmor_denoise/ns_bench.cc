// Per-10-ms cost of noise suppression (analysis, classifier and core) at 16 and 48 kHz, with
// 20 ms core blocks as the APM runs it. The real-time factor is the frame time over 10 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/pelmor_denoise_impl.h"

namespace {

void BM_NoiseSuppression(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  pelmor_apm::NsInstance* inst = pelmor_apm::PelmorNs_Create();
  pelmor_apm::PelmorNs_Init(inst, rate);
  pelmor_apm::PelmorNs_set_policy(inst, 0, 1.f);
  pelmor_apm::PelmorNs_set_frame_mode(inst, 1);
  const int bands = inst->num_bands;
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss(0.f, 300.f);
  std::vector<std::vector<float>> input(bands, std::vector<float>(160 * 100));
  for (auto& band : input)
    for (float& v : band) v = gauss(rng);
  std::vector<std::vector<float>> out(bands, std::vector<float>(160));
  size_t frame = 0;
  for (auto _ : state) {
    const float* in[3];
    float* o[3];
    for (int b = 0; b < bands; ++b) {
      in[b] = &input[b][160 * (frame % 100)];
      o[b] = out[b].data();
    }
    pelmor_apm::PelmorNs_Analyze(inst, in[0]);
    pelmor_apm::PelmorNs_Process(inst, in, bands, o);
    benchmark::DoNotOptimize(o[0]);
    ++frame;
  }
  // Seconds of audio processed per second of work.
  state.counters["realtime_x"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  pelmor_apm::PelmorNs_Free(inst);
}
BENCHMARK(BM_NoiseSuppression)->Arg(16000)->Arg(48000);

}  // namespace
