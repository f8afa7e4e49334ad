// Time per 1280x720 picture of the pre-processing analyses and filters, through the framework's
// strategies with the portable members (flags 0) and with the members of the detected CPU:
// variance analysis with every statistic, background detection, adaptive quantisation, camera
// scene change, denoising and down-sampling to 640x360 and 426x240; then each member of the
// general resampling kernels on the pyramid's last step to 426x240 (luma 640x360 to 426x240, one
// chroma plane 320x180 to 213x120).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/processing/adaptive_quantization.h"
#include "codec/h264/processing/background_detection.h"
#include "codec/h264/processing/denoiser.h"
#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/processing_test_support.h"
#include "codec/h264/processing/scene_change_detection.h"
#include "codec/h264/processing/vaa_calculation.h"

namespace DudoZE {
namespace {

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;
// 80 x 45 = 3600 macroblocks, with no partial one at either edge.
constexpr int32_t kMbs = (kWidth / 16) * (kHeight / 16);

uint32_t Flags(bool portable) { return portable ? 0 : PikeCommon::PikeCPUFeatureDetect(nullptr); }

// A current picture and a reference that differs from it by small noise, with every array.
struct Frame {
  // Both pictures are filled from the same seed and so start out identical. Flipping the two low
  // bits of every fifth sample in every third row then changes those samples by 1 or 3. An 8x8
  // block holds at most 6 of them, so its SAD stays at or below 18.
  Frame() : cur(kWidth, kHeight), ref(kWidth, kHeight) {
    cur.FillRandom(1);
    ref.FillRandom(1);
    for (int32_t y = 0; y < kHeight; y += 3)
      for (int32_t x = 0; x < kWidth; x += 5) ref.at(0, x, y) ^= 3;
    // The record only points into the vectors of this Frame, so the Frame must outlive every
    // strategy call that uses the record, and the vectors must not be resized.
    r.sad8x8 = sad.data();
    r.pSsd16x16 = ssd.data();
    r.pSum16x16 = sum.data();
    r.pSumOfSquare16x16 = sq.data();
    r.pSumOfDiff8x8 = sd.data();
    r.pMad8x8 = mad.data();
    r.pLambdaFactor = lambda.data();
    r.pDeltaQp = delta.data();
  }
  TestPicture cur, ref;
  // Arrays named for 8x8 blocks hold four entries per macroblock, 14400 in all; the others hold
  // one per macroblock.
  std::vector<int32_t> sad = std::vector<int32_t>(4 * kMbs), ssd = std::vector<int32_t>(kMbs),
                       sum = std::vector<int32_t>(kMbs), sq = std::vector<int32_t>(kMbs),
                       sd = std::vector<int32_t>(4 * kMbs);
  std::vector<uint8_t> mad = std::vector<uint8_t>(4 * kMbs);
  std::vector<float> lambda = std::vector<float>(kMbs), delta = std::vector<float>(kMbs);
  std::vector<VpMotionTextureUnit> units = std::vector<VpMotionTextureUnit>(kMbs);
  std::vector<int8_t> flags = std::vector<int8_t>(kMbs);
  VpVaaResult r;
};

void BM_VarianceAnalysis(benchmark::State& state, bool portable) {
  Frame f;
  CVAACalculation vaa(Flags(portable));
  VpVaaParam param;
  // All three switches are on, so this times the fullest analysis; the benchmarks below request
  // only the part that their own strategy needs.
  param.iCalcBackground = param.iCalcSsd = param.iCalcVariance = 1;
  param.pResult = &f.r;
  vaa.Set(0, &param);
  for (auto _ : state) vaa.Process(0, f.cur.map(), f.ref.map());
  // Using a result after the loop keeps the compiler from treating the analysis as unused work.
  benchmark::DoNotOptimize(f.r.iFrameSad);
}

void BM_BackgroundDetection(benchmark::State& state, bool portable) {
  Frame f;
  CVAACalculation vaa(Flags(portable));
  VpVaaParam param;
  param.iCalcBackground = 1;
  param.pResult = &f.r;
  vaa.Set(0, &param);
  // Background detection reads the statistics in f.r, so one analysis pass has to fill them first.
  // It runs outside the timed loop and does not count towards the result.
  vaa.Process(0, f.cur.map(), f.ref.map());
  CBackgroundDetection background(Flags(portable));
  VpBackgroundParam bg;
  bg.pBackgroundMbFlag = f.flags.data();
  bg.pCalcRes = &f.r;
  background.Set(0, &bg);
  for (auto _ : state) background.Process(0, f.cur.map(), f.ref.map());
}

void BM_AdaptiveQuantisation(benchmark::State& state, bool portable) {
  Frame f;
  CVAACalculation vaa(Flags(portable));
  VpVaaParam param;
  // Only the variance statistics are requested, as input for the quantisation step. As above, the
  // analysis runs once before timing starts.
  param.iCalcVariance = 1;
  param.pResult = &f.r;
  vaa.Set(0, &param);
  vaa.Process(0, f.cur.map(), f.ref.map());
  CAdaptiveQuantization aq(Flags(portable));
  VpAdaptiveQuantParam aq_param;
  aq_param.pCalcResult = &f.r;
  aq_param.pMotionTextureUnit = f.units.data();
  aq.Set(0, &aq_param);
  for (auto _ : state) aq.Process(0, f.cur.map(), f.ref.map());
}

void BM_SceneChange(benchmark::State& state, bool portable) {
  Frame f;
  // No record is set, so the detector measures the SADs itself. A row of 160 blocks is handled in
  // runs of 64, 64 and 32. The noise keeps every block far below the motion threshold of 320, so
  // the count stays 0.
  CSceneChangeDetectionVideo scene(VP_METHOD_SCENE_CHANGE_VIDEO, Flags(portable));
  for (auto _ : state) scene.Process(0, f.cur.map(), f.ref.map());
}

void BM_Denoise(benchmark::State& state, bool portable) {
  Frame f;
  CDenoiser denoiser(Flags(portable));
  // There is no destination picture: each iteration passes the same current picture again, so
  // anything the filter writes into it is the input of the next iteration.
  for (auto _ : state) denoiser.Process(0, f.cur.map(), nullptr);
}

void BM_Downsample(benchmark::State& state, bool portable, int32_t width, int32_t height) {
  Frame f;
  auto down = std::make_unique<CDownsampling>(Flags(portable));
  // The size of the destination sets the ratio: 640x360 is exactly half the source each way, while
  // 426x240 gives a horizontal ratio of about 3.005, which is not a whole number.
  TestPicture dst(width, height);
  for (auto _ : state) down->Process(0, f.cur.map(), dst.map());
}

void BM_Resample(benchmark::State& state, uint32_t flags, PResampleFunc kernel, int32_t sw,
                 int32_t sh, int32_t dw, int32_t dh) {
  // Every required bit must be present, since running a kernel on a CPU without its instructions
  // would crash the whole benchmark. With flags 0 the test cannot fail, so the portable members
  // run everywhere.
  if ((PikeCommon::PikeCPUFeatureDetect(nullptr) & flags) != flags) {
    state.SkipWithError("CPU lacks the member's instruction set");
    return;
  }
  std::vector<uint8_t> src(static_cast<size_t>(sw) * sh), dst(static_cast<size_t>(dw) * dh);
  // The pattern is the same on every run. As 7 is odd, i * 7 alone would repeat every 256 samples;
  // the shifted term moves it on by one every 512, so sample 512 is 1 where sample 0 is 0.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  for (auto _ : state) {
    // Width is passed as the stride too, so both planes are packed, without padding at the row
    // ends.
    kernel(dst.data(), dw, dw, dh, src.data(), sw, sw, sh);
    benchmark::DoNotOptimize(dst.data());
  }
}

// The sizes are fixed here so that all luma members do the same work and their times can be
// compared directly.
#define RESAMPLE_LUMA(name, flags, kernel)                                \
  BENCHMARK_CAPTURE(BM_Resample, name, flags, kernel, 640, 360, 426, 240) \
      ->Unit(benchmark::kMicrosecond)
// Half the luma sizes each way. The vertical ratio is 1.5 in both macros, from 360 to 240 and from
// 180 to 120.
#define RESAMPLE_CHROMA(name, flags, kernel)                              \
  BENCHMARK_CAPTURE(BM_Resample, name, flags, kernel, 320, 180, 213, 120) \
      ->Unit(benchmark::kMicrosecond)
// The flags argument must name the instruction set that the kernel uses, because BM_Resample
// relies on it alone to decide whether the kernel may run.
RESAMPLE_LUMA(luma_c, 0, &ResampleBilinearLuma_c);
RESAMPLE_LUMA(luma_sse2, PikeCommon::kCpuSse2, &ResampleBilinearLuma_sse2);
RESAMPLE_LUMA(luma_ssse3, PikeCommon::kCpuSsse3, &ResampleBilinearLuma_ssse3);
RESAMPLE_LUMA(luma_avx2, PikeCommon::kCpuAvx2, &ResampleBilinearLuma_avx2);
RESAMPLE_CHROMA(chroma_c, 0, &ResampleBilinearChroma_c);
RESAMPLE_CHROMA(chroma_sse2, PikeCommon::kCpuSse2, &ResampleBilinearChroma_sse2);
RESAMPLE_CHROMA(chroma_sse41, PikeCommon::kCpuSse41, &ResampleBilinearChroma_sse41);
RESAMPLE_CHROMA(chroma_avx2, PikeCommon::kCpuAvx2, &ResampleBilinearChroma_avx2);

// Each pair runs the same body twice: true passes flags 0 to the strategy, false passes the flags
// of the CPU at hand.
BENCHMARK_CAPTURE(BM_VarianceAnalysis, portable, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VarianceAnalysis, detected, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BackgroundDetection, portable, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BackgroundDetection, detected, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AdaptiveQuantisation, portable, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AdaptiveQuantisation, detected, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneChange, portable, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneChange, detected, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Denoise, portable, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Denoise, detected, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Downsample, half_portable, true, 640, 360)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Downsample, half_detected, false, 640, 360)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Downsample, to_426x240_portable, true, 426, 240)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Downsample, to_426x240_detected, false, 426, 240)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace DudoZE
