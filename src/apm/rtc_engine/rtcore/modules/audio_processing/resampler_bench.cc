// Per-10-ms cost of each resampler: the general resampler over its kernel families, the
// rational resampler's Shannon and linear methods, the skew resampler and the push resampler.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/push_resampler.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/rational_resampler.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/skew_resampler.h"

namespace {

// Two fixed sines whose amplitudes add up to 13000, so the cast to 16 bits stays in range.
std::vector<int16_t> Signal(size_t n) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(9000 * std::sin(0.07 * i) + 4000 * std::sin(0.91 * i));
  }
  return x;
}

// Configuration happens before the timed loop, so only the conversion is measured. The state lives
// on across iterations, and the same block is fed again as if it were a continuing stream.
void BM_GeneralResampler(benchmark::State& state) {
  const int in = static_cast<int>(state.range(0));
  const int out = static_cast<int>(state.range(1));
  pelmor_apm::GeneralResampleState st;
  pelmor_apm::general_resample_cfg(&st, in, out);
  // A hundredth of the rate is 10 ms of audio: 441 samples at 44100.
  const std::vector<int16_t> x = Signal(in / 100);
  std::vector<int16_t> y(out / 100 + 8);
  for (auto _ : state) {
    pelmor_apm::general_resample_proc(&st, y.data(), x.data(), in / 100);
    // Makes the compiler treat the output as used; otherwise it could drop work whose result
    // nobody reads.
    benchmark::DoNotOptimize(y.data());
  }
}
// Each pair is input rate, then output rate, read back through range(0) and range(1).
BENCHMARK(BM_GeneralResampler)
    ->Args({44100, 48000})  // 2x all-pass + 144-phase FIR
    ->Args({48000, 44100})
    ->Args({48000, 16000})  // AR2 + FIR 1/3
    ->Args({48000, 32000})  // AR2 + FIR 2/3, two fractions
    ->Args({44100, 16000})  // ARMA4 + 144-phase FIR
    ->Args({16000, 32000})  // 2x interpolator
    ->Args({16000, 48000})
    ->Args({96000, 48000})    // pre-downsampler + copy
    ->Args({48000, 192000});  // post-upsampler

// Rates, method, channels and order are all set before resample_cfg, which picks the routine that
// the loop then times.
void BM_RationalResampler(benchmark::State& state) {
  auto st = std::make_unique<pelmor_apm::ResampleState>();
  st->in_rate = static_cast<int>(state.range(0));
  st->out_rate = static_cast<int>(state.range(1));
  st->method = static_cast<int>(state.range(2));
  st->channels = 1;
  st->order = 8;
  pelmor_apm::resample_cfg(st.get());
  const std::vector<int16_t> x = Signal(st->in_rate / 100);
  // Room for 10 ms at the output rate plus 8 spare samples: 168 for an output rate of 16000.
  std::vector<int16_t> y(st->out_rate / 100 + 8);
  for (auto _ : state) {
    int n = 0;
    pelmor_apm::resample_proc(st.get(), x.data(), static_cast<int>(x.size()), y.data(), &n);
    benchmark::DoNotOptimize(y.data());
  }
}
// The third argument is the method. The Shannon rows cover the ratios 2/1, 1/3 and 3/2, which lead
// to the interpolating, decimating and combined routines; the linear rows include a pair in both
// directions.
BENCHMARK(BM_RationalResampler)
    ->Args({8000, 16000, pelmor_apm::kResampleShannon})
    ->Args({48000, 16000, pelmor_apm::kResampleShannon})
    ->Args({32000, 48000, pelmor_apm::kResampleShannon})
    ->Args({44100, 16000, pelmor_apm::kResampleLinear1})
    ->Args({16000, 44100, pelmor_apm::kResampleLinear1})
    ->Args({44100, 16000, pelmor_apm::kResampleLinearPlain});

void BM_SkewResampler(benchmark::State& state) {
  // The resampler is a raw pointer from create, so it is initialised before the loop and freed by
  // hand after it.
  pelmor_apm::SkewResampler* r = pelmor_apm::skew_resampler_create();
  pelmor_apm::skew_resampler_init(r, 16000);
  const std::vector<int16_t> x = Signal(160);
  std::vector<int16_t> y(200);
  for (auto _ : state) {
    int n = 0;
    pelmor_apm::skew_resample_linear(r, x.data(), 160, 0.0005f, y.data(), &n);
    benchmark::DoNotOptimize(y.data());
  }
  pelmor_apm::skew_resampler_free(r);
}
BENCHMARK(BM_SkewResampler);

void BM_PushResamplerStereo(benchmark::State& state) {
  rtcore::PushResampler<short> r;
  const int in = static_cast<int>(state.range(0));
  const int out = static_cast<int>(state.range(1));
  r.Configure(in, out, 2);
  // Sizes count interleaved values over both channels: 44100 gives 441 frames and so 882 values.
  // Dividing before doubling keeps the count even.
  const std::vector<int16_t> x = Signal(2 * (in / 100));
  std::vector<short> y(2 * (out / 100));
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.Resample(x.data(), x.size(), y.data(), y.size()));
  }
}
// One case rises by the awkward ratio 160/147, the other falls by a whole factor of 3.
BENCHMARK(BM_PushResamplerStereo)->Args({44100, 48000})->Args({48000, 16000});

}  // namespace
