// Read-back cost of the render targets at 720p: plain target to I420, pixel-buffer target to
// I420 and zero-copy hand-out.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/gl/egl_context.h"
#include "platform/gl/gl_pixel_buffer.h"
#include "render/morvo_eagl_context.h"
#include "render/render_target.h"
#include "render/render_target_ios.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

template <typename Target>
void FetchI420(benchmark::State& state) {
  std::string why;
  if (!platform::EglAvailable(&why)) {
    state.SkipWithError(("no EGL display: " + why).c_str());
    return;
  }
  avcore::MorvoEAGLContext context;
  context.CreateContext(nullptr);
  Target target;
  target.Init(kWidth, kHeight);
  std::vector<uint8_t> i420(avcore::I420BufferSize(kWidth, kHeight));
  uint8_t* u = i420.data() + kWidth * kHeight;
  uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
  for (auto _ : state) {
    target.BindSelf(true);
    target.FetchYUV420P(i420.data(), u, v);
    target.Restore();
    benchmark::DoNotOptimize(i420.data());
  }
  target.ReleaseTarget();
  context.DestroyContext();
}

void BM_PlainTargetFetchI420(benchmark::State& state) { FetchI420<avcore::RenderTarget>(state); }
void BM_PixelBufferTargetFetchI420(benchmark::State& state) {
  FetchI420<avcore::RenderTargetiOS>(state);
}

void BM_PixelBufferTargetHandOut(benchmark::State& state) {
  std::string why;
  if (!platform::EglAvailable(&why)) {
    state.SkipWithError(("no EGL display: " + why).c_str());
    return;
  }
  avcore::MorvoEAGLContext context;
  context.CreateContext(nullptr);
  avcore::RenderTargetiOS target;
  target.Init(kWidth, kHeight);
  for (auto _ : state) {
    target.BindSelf(true);
    std::shared_ptr<platform::GlPixelBuffer> buffer = target.GetPixelBuffer();
    target.Restore();
    benchmark::DoNotOptimize(buffer.get());
  }
  target.ReleaseTarget();
  context.DestroyContext();
}

BENCHMARK(BM_PlainTargetFetchI420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelBufferTargetFetchI420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelBufferTargetHandOut)->Unit(benchmark::kMillisecond);

}  // namespace
