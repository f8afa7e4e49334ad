// Per-10-ms-frame cost of the audio processing module's transforms and band splitting at the
// rates the capture chain uses them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/opt_rfft.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/splitting_filter.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/three_band_filter_bank.h"

namespace {

using pelmor_apm::ApmFftTable;

std::vector<float> Noise(size_t n) {
  std::vector<float> x(n);
  uint32_t seed = 1;
  for (auto& v : x) {
    seed = seed * 69069u + 1u;
    v = static_cast<float>(static_cast<int32_t>(seed) >> 16);
  }
  return x;
}

// Forward and inverse real transform of size N.
void BM_ApmFftRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ApmFftTable table;
  pelmor_apm::apm_fft_init(&table, n);
  std::vector<float> x = Noise(static_cast<size_t>(n)), spectrum(x.size()), back(x.size());
  for (auto _ : state) {
    pelmor_apm::apm_fft_forward(&table, x.data(), spectrum.data());
    pelmor_apm::apm_fft_inverse(&table, spectrum.data(), back.data());
    benchmark::DoNotOptimize(back.data());
  }
}
BENCHMARK(BM_ApmFftRoundTrip)->Arg(128)->Arg(256)->Arg(512);

// The three 16 kHz bands of one 48 kHz frame take 3 forward and 3 inverse 256-point
// transforms (as the noise suppressor and echo canceller run them per band).
void BM_ApmFft48kFrame(benchmark::State& state) {
  ApmFftTable table;
  pelmor_apm::apm_fft_init(&table, 256);
  std::vector<float> x = Noise(256), spectrum(256), back(256);
  for (auto _ : state) {
    for (int band = 0; band < 3; ++band) {
      pelmor_apm::apm_fft_forward(&table, x.data(), spectrum.data());
      pelmor_apm::apm_fft_inverse(&table, spectrum.data(), back.data());
    }
    benchmark::DoNotOptimize(back.data());
  }
}
BENCHMARK(BM_ApmFft48kFrame);

void BM_OptRfft512(benchmark::State& state) {
  pelmor_apm::OptRfftCfg cfg;
  pelmor_apm::opt_rfftcfg(&cfg, 512);
  const std::vector<float> x = Noise(512);
  std::vector<float> data(512);
  for (auto _ : state) {
    data = x;
    pelmor_apm::opt_rfft(&cfg, data.data(), 512);
    benchmark::DoNotOptimize(data.data());
  }
}
BENCHMARK(BM_OptRfft512);

void BM_Cfft480(benchmark::State& state) {
  pelmor_apm::CfftState* st = pelmor_apm::cfft_alloc(480);
  std::vector<pelmor_apm::CfftComplex> in(480), out(480);
  const std::vector<float> x = Noise(960);
  for (int i = 0; i < 480; ++i) in[i] = {x[2 * i], x[2 * i + 1]};
  for (auto _ : state) {
    pelmor_apm::cfft_forward(st, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  pelmor_apm::cfft_free(st);
}
BENCHMARK(BM_Cfft480);

// Three-band analysis and synthesis of one 10 ms frame at 48 kHz.
void BM_ThreeBand48kFrame(benchmark::State& state) {
  pelmor_apm::ThreeBandBank analysis(480), synthesis(480);
  const std::vector<float> frame = Noise(480);
  std::vector<float> bands(480), out(480);
  float* split[3] = {&bands[0], &bands[160], &bands[320]};
  const float* merged[3] = {&bands[0], &bands[160], &bands[320]};
  for (auto _ : state) {
    analysis.Analysis(frame.data(), 480, split);
    synthesis.Synthesis(merged, 160, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ThreeBand48kFrame);

// Two-band split and merge of one 10 ms frame at 32 kHz.
void BM_Qmf32kFrame(benchmark::State& state) {
  std::vector<int16_t> frame(320), low(160), high(160), out(320);
  const std::vector<float> x = Noise(320);
  for (int i = 0; i < 320; ++i) frame[i] = static_cast<int16_t>(x[i] / 4);
  int32_t a1[6] = {0}, a2[6] = {0}, s1[6] = {0}, s2[6] = {0};
  for (auto _ : state) {
    pelmor_apm::qmf_analysis(frame.data(), 320, low.data(), high.data(), a1, a2);
    pelmor_apm::qmf_synthesis(low.data(), high.data(), 160, out.data(), s1, s2);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Qmf32kFrame);

}  // namespace
