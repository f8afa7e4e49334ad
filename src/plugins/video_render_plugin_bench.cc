// Render cost of one 720p frame through the video render plugin: upload, composition,
// preview and I420 read-back for the encoder, on whatever GL the machine offers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "common/pusher_records/media_frame.h"
#include "common/pusher_records/render_requests.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/headless_layer.h"
#include "plugins/video_render_plugin.h"

namespace {

// Both sizes are even, so the halved chroma planes are exact: 640x360 each, 1280 * 720 * 3 / 2 =
// 1382400 samples a frame.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Stands for the encoder: counts the frames it receives.
class CountingSink : public avcore::PluginInterface {
 public:
  explicit CountingSink(avcore::MicroCoreHandler* core)
      : PluginInterface(core, 20, "Sink", "sk", nullptr, avcore::kPluginThreadModeNoThread) {}
  int32_t DataProcess(const std::shared_ptr<avcore::PluginData>&,
                      const std::shared_ptr<avcore::PluginLinkInfo>&) override {
    ++frames;
    return 0;
  }
  int32_t LinkProcess(const std::shared_ptr<avcore::PluginLinkInfo>&) override { return 0; }
  int32_t UnlinkProcess(const std::shared_ptr<avcore::PluginLinkInfo>&) override { return 0; }
  int32_t DestLinkProcess(const std::shared_ptr<avcore::PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<avcore::PluginLinkInfo>&) override { return 0; }
  // Atomic because the benchmark thread reads it while deliveries may come from the plugin's
  // queue.
  std::atomic<int64_t> frames{0};
};

void BM_RenderFrame720p(benchmark::State& state) {
  std::string why;
  // Checked before anything is created, so this early return has nothing to tear down.
  if (!platform::EglAvailable(&why)) {
    state.SkipWithError(("no EGL display: " + why).c_str());
    return;
  }
  avcore::MicroCoreHandler core;
  auto plugin = std::make_shared<avcore::VideoRenderPlugin>(&core, avcore::kVideoRenderPluginId);
  auto sink = std::make_shared<CountingSink>(&core);
  plugin->Init();
  sink->Init();
  plugin->CreateGLContext();
  plugin->AttachGLContext(nullptr);
  auto request = std::make_shared<avcore::RenderInitReq>();
  request->width = kWidth;
  request->height = kHeight;
  request->hasPreview = true;
  plugin->Initial(request);
  plugin->SetFrameRate(0);
  plugin->ScreenSizeDoChange(kWidth, kHeight);
  int32_t view = 0;
  plugin->AddFrameView(false, true, &view);
  platform::HeadlessLayer layer(kWidth, kHeight);
  plugin->SetDisplayWindow(&layer, 0);
  core.LinkSourceDest(plugin, sink, nullptr);
  // Waits for the queued set-up work, the link included, so that none of it falls into the timed
  // loop.
  plugin->GetTaskQueue()->Flush(true, true);

  const int32_t strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  auto frame =
      std::make_shared<vyx::VideoFrame>(kWidth, kHeight, strides, avcore::kImageFormatI420, 0, 0);
  // The cast wraps modulo 256: i = 37 gives 259, stored as 3.
  for (int32_t i = 0; i < frame->dataSize; ++i) frame->data[i] = static_cast<uint8_t>(i * 7);
  int64_t pts = 0;
  for (auto _ : state) {
    // Timestamps are in microseconds, so the step is about 30 fps: 33333, 66666 and so on.
    // Changing the one shared frame here relies on Invoke having returned.
    frame->pts = pts += 33333;
    plugin->Invoke("Bench", [&] { return plugin->DataProcess(frame, nullptr); });
  }
  // A total for the run, not a rate: 500 iterations with every frame delivered give 500.
  state.counters["frames_out"] = static_cast<double>(sink->frames.load());
  // These three calls run on the plugin's queue, so they must come before UnInit. The window also
  // has to go before the stack-allocated layer does.
  plugin->Destroy();
  plugin->DestroyDisplayWindow();
  plugin->DetachGLContext();
  plugin->UnInit();
  sink->UnInit();
}
// Wall time is measured because the rendering runs on the queue's thread, which this thread's CPU
// time would miss.
BENCHMARK(BM_RenderFrame720p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
