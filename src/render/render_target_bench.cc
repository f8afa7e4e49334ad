// Read-back cost of the render targets at 720p: plain target to I420, pixel-buffer target to
// I420 and zero-copy hand-out.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/gl/egl_context.h"
#include "platform/video/pixel_buffer.h"
#include "render/morvo_eagl_context.h"
#include "render/render_target.h"
#include "render/render_target_ios.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A current GL context for one benchmark run; the run is skipped, with the reason, when no
// EGL display can be made.
class BenchContext {
 public:
  // SkipWithError does not leave the benchmark function, so ready_ stays false and the caller must
  // check ready() and return.
  explicit BenchContext(benchmark::State& state) {
    std::string why;
    if (!platform::EglAvailable(&why)) {
      state.SkipWithError(("no EGL display: " + why).c_str());
      return;
    }
    context_.CreateContext(nullptr);
    ready_ = true;
  }
  ~BenchContext() {
    if (ready_) context_.DestroyContext();
  }
  bool ready() const { return ready_; }

 private:
  avcore::MorvoEAGLContext context_;
  bool ready_ = false;
};

template <typename Target>
void FetchI420(benchmark::State& state) {
  // Declared before the target, so it is destroyed after it and the target's destructor still runs
  // with the context alive.
  BenchContext context(state);
  if (!context.ready()) return;
  Target target;
  target.Init(kWidth, kHeight);
  std::vector<uint8_t> i420(avcore::I420BufferSize(kWidth, kHeight));
  // The planes lie back to back: 921600 bytes of Y, then 230400 each of U and V, 1382400 in all.
  // Plain halving is exact because both sizes are even.
  uint8_t* u = i420.data() + kWidth * kHeight;
  uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
  for (auto _ : state) {
    // Each pass binds anew because the pixel-buffer target gives up its buffer at the end of
    // FetchYUV420P.
    target.BindSelf(true);
    target.FetchYUV420P(i420.data(), u, v);
    target.Restore();
    benchmark::DoNotOptimize(i420.data());
  }
  target.ReleaseTarget();
}

void BM_PlainTargetFetchI420(benchmark::State& state) { FetchI420<avcore::RenderTarget>(state); }
void BM_PixelBufferTargetFetchI420(benchmark::State& state) {
  FetchI420<avcore::RenderTargetiOS>(state);
}

void BM_PixelBufferTargetHandOut(benchmark::State& state) {
  BenchContext context(state);
  if (!context.ready()) return;
  avcore::RenderTargetiOS target;
  target.Init(kWidth, kHeight);
  for (auto _ : state) {
    target.BindSelf(true);
    // The buffer moves out of the target, and this local lets go of it at the end of each pass.
    // Keeping the buffers would run the pool into its allocation threshold, and BindSelf would
    // then drop frames.
    platform::PixelBufferPtr buffer = target.GetPixelBuffer();
    target.Restore();
    benchmark::DoNotOptimize(buffer.get());
  }
  target.ReleaseTarget();
}

BENCHMARK(BM_PlainTargetFetchI420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelBufferTargetFetchI420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelBufferTargetHandOut)->Unit(benchmark::kMillisecond);

}  // namespace
