// Per-frame cost of the echo path at 16 kHz: the adaptive canceller (42 blocks of 128, the
// size the canceller core uses) with portable and vector kernels, the residual suppressor on
// top of it, and the far-end aligner per 10 ms frame. A 10 ms frame is 1.25 canceller frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_core_kernels.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_cancellation.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/echo_delay_align.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf_kernels.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/preprocess.h"

namespace {

using namespace pelmor_apm;

constexpr int kFrame = 128;
constexpr int kBlocks = 42;

// Seeded Gaussian noise with a standard deviation of 3000, so the same seed yields the same
// samples in every run. The int16_t limit lies more than ten deviations out, so the cast is not
// expected to overflow.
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
  // The first frame has no far-end past and holds only the scaled-down noise. Later samples add
  // half the far end, a deviation of about 1500 against 30 for the noise, and the sum fits
  // int16_t: at most 327 + 16384 in magnitude.
  for (size_t i = 0; i < mic->size(); ++i) {
    (*mic)[i] = static_cast<int16_t>((*mic)[i] / 100 + (i >= kFrame ? (*far)[i - kFrame] / 2 : 0));
  }
}

void BM_EchoCancelFrame(benchmark::State& state) {
  // The filter spans 42 * 128 = 5376 samples, or 336 ms at 16 kHz. The state lives across
  // iterations, so the canceller keeps adapting while it is timed.
  EchoState* st = speex_echo_create(kFrame, kBlocks * kFrame, 1, 1);
  std::vector<int16_t> far, mic, out(kFrame);
  Scene(&far, &mic);
  size_t pos = 0;
  for (auto _ : state) {
    speex_echo_process(st, mic.data() + pos, far.data() + pos, out.data(), nullptr);
    // The signals hold 200 whole frames, 25600 samples, so the position returns to exactly 0 and a
    // frame never runs past the end.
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
  // One mode goes to both stages. The suppressor is also handed the canceller's state, so st has
  // to exist before this wiring and is destroyed after pre.
  speex_echo_ctl(st, kEchoSetResidualMode, &m);
  speex_preprocess_ctl(pre, kPreprocessSetEchoState, st);
  speex_preprocess_ctl(pre, kPreprocessSetResidualMode, &m);
  std::vector<int16_t> far, mic, out(kFrame);
  Scene(&far, &mic);
  size_t pos = 0;
  for (auto _ : state) {
    speex_echo_process(st, mic.data() + pos, far.data() + pos, out.data(), nullptr);
    // Works in place on the canceller's output, so it must come second.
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
    // The near side gets the same samples as the far side, an echo without delay. After the first
    // iteration each near call finds the frame queued by the far call just before it.
    benchmark::DoNotOptimize(ECAlign_pronear(al.get(), out.data(), 160, far.data() + pos, 160));
    pos = (pos + 160) % far.size();
  }
}
BENCHMARK(BM_AlignFrame10ms);

// The filter product over all blocks, portable against vector kernels.
void BM_FilterProduct(benchmark::State& state) {
  // Argument 0 picks the portable table, 1 the vector pointer. That pointer may be null, in which
  // case the run is skipped instead of calling through it.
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

// The core's filter kernels over 42 partitions, portable against SSE2.
void BM_CoreFilterKernels(benchmark::State& state) {
  const AecCoreKernels* k = state.range(0) == 0 ? &kAecPortableKernels : kAecSse2Kernels;
  if (k == nullptr) {
    state.SkipWithError("no vector kernels");
    return;
  }
  // Static storage keeps these large arrays off the stack. It also starts wf at zero and carries
  // it from one call of this function to the next, whereas xf is refilled below.
  static float xf[2][kAecMaxPartitions * PART_LEN1], wf[2][kAecMaxPartitions * PART_LEN1];
  float yf[2][PART_LEN1], ef[2][PART_LEN1], xpow[PART_LEN1];
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-1.f, 1.f);
  for (float* p = &xf[0][0]; p < &xf[0][0] + 2 * kAecMaxPartitions * PART_LEN1; ++p) *p = uni(rng);
  for (int i = 0; i < PART_LEN1; ++i) {
    ef[0][i] = uni(rng);
    ef[1][i] = uni(rng);
    xpow[i] = 1.f + uni(rng) * uni(rng);
  }
  AecTransform t{};
  for (auto _ : state) {
    // Cleared on each pass so that filter_far meets the same zero output every time.
    std::fill(&yf[0][0], &yf[0][0] + 2 * PART_LEN1, 0.f);
    k->filter_far(kAecMaxPartitions, 3, xf, wf, yf);
    k->scale_error(xpow, ef, 0.4f, 1e-6f);
    k->filter_adaptation(&t, kAecMaxPartitions, 3, xf, ef, wf);
    benchmark::DoNotOptimize(yf);
  }
}
BENCHMARK(BM_CoreFilterKernels)->Arg(0)->Arg(1);

// The instance per 10 ms frame at 16 kHz, extended filter, coherence suppression (mode 1).
void BM_EchoInstanceFrame10ms(benchmark::State& state) {
  AecInstance* inst = AecInst_Create();
  AecInst_Init(inst, 16000, 48000);
  AecInst_SetConfig(inst, {1, 0, 0}, 0);
  AecInst_SetExtendedFilter(inst, 1);
  std::vector<int16_t> far16, mic16;
  Scene(&far16, &mic16);
  std::vector<float> far(160), near(160), out(160);
  size_t pos = 0;
  for (auto _ : state) {
    for (int i = 0; i < 160; ++i) {
      // The position grows without wrapping here, so the index is reduced per sample. The int16_t
      // values keep their scale as floats, and this copying is part of the measured time.
      far[i] = far16[(pos + i) % far16.size()];
      near[i] = mic16[(pos + i) % mic16.size()];
    }
    AecInst_BufferFarend(inst, far.data(), 160);
    const float* nb[1] = {near.data()};
    float* ob[1] = {out.data()};
    AecInst_Process(inst, nb, 1, ob, 160, 20, 0);
    pos += 160;
  }
  AecInst_Free(inst);
}
BENCHMARK(BM_EchoInstanceFrame10ms);

}  // namespace
