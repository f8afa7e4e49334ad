// The sharpening kernels against the portable one on a full luma plane, and the sharpener
// in place with one thread and with the worker pool.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kesh/cas.h"
#include "kesh/cpu_features.h"

namespace kesh {
namespace {

std::vector<uint8_t> Plane(int width, int height) {
  std::mt19937 rng(1);
  std::vector<uint8_t> plane(static_cast<size_t>(width * height));
  for (uint8_t& v : plane) v = static_cast<uint8_t>(rng());
  return plane;
}

void RunKernel(benchmark::State& state, CasKernel kernel, bool available) {
  if (!available) {
    state.SkipWithError("no CPU support");
    return;
  }
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::vector<uint8_t> src = Plane(width, height);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    kernel(src.data(), width, dst.data(), width, width, height, 0.75f, 0, height);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * width * height);
}

void BM_CasKernelC(benchmark::State& state) { RunKernel(state, &cas_kernel_c, true); }
void BM_CasKernelAvx2(benchmark::State& state) {
  RunKernel(state, &cas_kernel_avx2, cpu_has_avx2());
}
void BM_CasKernelAvx512(benchmark::State& state) {
  RunKernel(state, &cas_kernel_avx512, cpu_has_avx512());
}
BENCHMARK(BM_CasKernelC)->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(BM_CasKernelAvx2)->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(BM_CasKernelAvx512)->Args({1280, 720})->Args({1920, 1080});

// In place at 1080p, the way a sharpener with `threads` threads runs.
void BM_CasInPlace(benchmark::State& state) {
  Cas cas(1, static_cast<int32_t>(state.range(0)), 0.75f);
  std::vector<uint8_t> plane = Plane(1920, 1080);
  for (auto _ : state) {
    cas.process_luma(plane.data(), 1920, plane.data(), 1920, 1920, 0.75f, 1080);
    benchmark::DoNotOptimize(plane.data());
  }
  state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}
BENCHMARK(BM_CasInPlace)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace kesh
