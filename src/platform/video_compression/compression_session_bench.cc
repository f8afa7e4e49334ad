// Encode time of one 720p frame through the compression session, as throughput: frames are
// submitted while at most a few are in flight (the HEVC codec holds one back per frame
// thread), and the session is drained at the end.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/video/pixel_buffer_pool.h"
#include "platform/video_compression/compression_session.h"

namespace platform {
namespace {

// Counts output callbacks so the encoding loop can block on them. Status and sample are ignored,
// so a failed or dropped frame counts too and cannot stall the loop.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  int outputs = 0;

  static void OnOutput(void* self, void*, int32_t, uint32_t, SampleBuffer*) {
    auto* waiter = static_cast<Waiter*>(self);
    std::lock_guard<std::mutex> lock(waiter->mutex);
    ++waiter->outputs;
    waiter->done.notify_all();
  }
  void WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return outputs >= count; });
  }
};

void Fill(PixelBuffer* buffer, int index) {
  buffer->Lock(kPixelBufferLockReadWrite);
  for (int y = 0; y < buffer->Height(); ++y) {
    uint8_t* row = buffer->BaseAddress(0) + y * buffer->BytesPerRow(0);
    for (int x = 0; x < buffer->Width(); ++x) row[x] = static_cast<uint8_t>(x + y + 3 * index);
  }
  // 128 is neutral chroma, so the picture is grey; the fill covers whole rows, padding included.
  std::memset(buffer->BaseAddress(1), 128, buffer->BytesPerRow(1) * buffer->PlaneHeight(1));
  buffer->Unlock(kPixelBufferLockReadWrite);
}

void BM_Encode720pFrame(benchmark::State& state) {
  const uint32_t codec = state.range(0) == 0 ? kVideoCodecTypeH264 : kVideoCodecTypeHevc;
  // Declared before the session, which holds its address for callbacks, and so destroyed after it.
  Waiter waiter;
  std::unique_ptr<CompressionSession> session;
  if (CompressionSession::Create(1280, 720, codec, nullptr, &Waiter::OnOutput, &waiter, &session) !=
      kCompressionOk) {
    state.SkipWithError("no session");
    return;
  }
  using V = CompressionPropertyValue;
  session->SetProperty(kCompressionPropertyRealTime, V::Bool(true));
  session->SetProperty(kCompressionPropertyAllowFrameReordering, V::Bool(false));
  session->SetProperty(kCompressionPropertyAverageBitRate, V::Number(1500000));
  session->SetProperty(kCompressionPropertyExpectedFrameRate, V::Number(30));
  constexpr int kPatterns = 8;
  PixelBuffer* buffers[kPatterns];
  for (int i = 0; i < kPatterns; ++i) {
    PixelBufferPtr buffer;
    session->GetPixelBufferPool()->CreatePixelBuffer(0, &buffer);
    // release() gives up the smart pointer's ownership; the reference is returned by Release()
    // after the session is invalidated.
    buffers[i] = buffer.release();
    Fill(buffers[i], i);
  }
  constexpr int kInFlight = 4;
  int frame = 0;
  for (auto _ : state) {
    // Times run 1, 34, 67 ms, since the session refuses a repeated one. Eight buffers outnumber
    // the frames in flight, so none is resubmitted before its earlier output.
    session->EncodeFrame(buffers[frame % kPatterns], MakeMediaTime(33 * frame + 1, 1000),
                         kInvalidMediaTime, false, nullptr);
    ++frame;
    // The count is zero or less for the first four frames, which return at once. After the fifth
    // it is 5 - 4 = 1, so the loop waits for one output.
    waiter.WaitFor(frame - kInFlight);
  }
  session->CompleteFrames();
  session->Invalidate();
  for (PixelBuffer* buffer : buffers) buffer->Release();
  state.SetItemsProcessed(frame);
}
BENCHMARK(BM_Encode720pFrame)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("hevc")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace platform
