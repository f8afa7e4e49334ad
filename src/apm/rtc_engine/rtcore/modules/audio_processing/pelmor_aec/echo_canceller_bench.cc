// Per-frame cost of the echo path at 16 kHz: the adaptive canceller (42 blocks of 128, the
// size the canceller core uses) with portable and vector kernels, the residual suppressor on
// top of it, and the far-end aligner per 10 ms frame. A 10 ms frame is 1.25 canceller frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_delay_align.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf_kernels.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/preprocess.h"

namespace {

using namespace pelmor_apm;

constexpr int kFrame = 128;
constexpr int kBlocks = 42;

std::vector<int16_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.f, 3000.f);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(normal(rng));
  return x;
}

// Echo of the far end one frame later, plus a little noise.
void Scene(std::vector<int16_t>* far, std::vector<int16_t>* mic) {
  *far = Noise(kFrame * 200, 1);
  *mic = Noise(kFrame * 200, 2);
  for (size_t i = 0; i < mic->size(); ++i) {
    (*mic)[i] = static_cast<int16_t>((*mic)[i] / 100 + (i >= kFrame ? (*far)[i - kFrame] / 2 : 0));
  }
}

void BM_EchoCancelFrame(benchmark::State& state) {
  EchoState* st = speex_echo_create(kFrame, kBlocks * kFrame, 1, 1);
  std::vector<int16_t> far, mic, out(kFrame);
  Scene(&far, &mic);
  size_t pos = 0;
  for (auto _ : state) {
    speex_echo_process(st, mic.data() + pos, far.data() + pos, out.data(), nullptr);
    pos = (pos + kFrame) % far.size();
    benchmark::DoNotOptimize(out.data());
  }
  speex_echo_destroy(st);
}
BENCHMARK(BM_EchoCancelFrame);

void BM_EchoCancelAndSuppressFrame(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  EchoState* st = speex_echo_create(kFrame, kBlocks * kFrame, 1, 1);
  PreprocessState* pre = speex_preprocess_create(kFrame, 16000);
  int m = mode;
  speex_echo_ctl(st, kEchoSetResidualMode, &m);
  speex_preprocess_ctl(pre, kPreprocessSetEchoState, st);
  speex_preprocess_ctl(pre, kPreprocessSetResidualMode, &m);
  std::vector<int16_t> far, mic, out(kFrame);
  Scene(&far, &mic);
  size_t pos = 0;
  for (auto _ : state) {
    speex_echo_process(st, mic.data() + pos, far.data() + pos, out.data(), nullptr);
    speex_preprocess_process(pre, out.data());
    pos = (pos + kFrame) % far.size();
    benchmark::DoNotOptimize(out.data());
  }
  speex_preprocess_destroy(pre);
  speex_echo_destroy(st);
}
BENCHMARK(BM_EchoCancelAndSuppressFrame)->Arg(0)->Arg(6);

void BM_AlignFrame10ms(benchmark::State& state) {
  auto al = std::make_unique<ECAlign>();
  al->oriFs = 16000;
  al->tbiFs = 16000;
  al->preset = 0;
  al->usebufrear = 0;
  al->framelen = 160;
  al->marginms = 30;
  ECAlign_cfg(al.get());
  ECAlign_reset(al.get());
  const std::vector<int16_t> far = Noise(160 * 300, 3);
  std::vector<int16_t> out(160);
  size_t pos = 0;
  for (auto _ : state) {
    ECAlign_profar(al.get(), far.data() + pos, 160);
    benchmark::DoNotOptimize(ECAlign_pronear(al.get(), out.data(), 160, far.data() + pos, 160));
    pos = (pos + 160) % far.size();
  }
}
BENCHMARK(BM_AlignFrame10ms);

// The filter product over all blocks, portable against vector kernels.
void BM_FilterProduct(benchmark::State& state) {
  const MdfKernels* k = state.range(0) == 0 ? &kMdfPortableKernels : kMdfSse2Kernels;
  if (k == nullptr) {
    state.SkipWithError("no vector kernels");
    return;
  }
  const int N = 2 * kFrame;
  std::vector<float> X(N * kBlocks), W(N * kBlocks), acc(N);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> uni(-1.f, 1.f);
  for (float& v : X) v = uni(rng);
  for (float& v : W) v = uni(rng);
  for (auto _ : state) {
    k->product(X.data(), W.data(), acc.data(), N, kBlocks);
    benchmark::DoNotOptimize(acc.data());
  }
}
BENCHMARK(BM_FilterProduct)->Arg(0)->Arg(1);

}  // namespace
