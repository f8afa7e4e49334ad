// The video canvas's initialisation, snapshots of a camera preview and the plugin list.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pusher_records/media_frame.h"
#include "common/pusher_support/engine_utils.h"
#include "engine/pusher/engine_pipeline_fixture.h"
#include "engine/pusher/engine_test_util.h"
#include "plugins/live_player_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "testing/ci_skip/ci_skip.h"

namespace engine {
namespace {

using testing_util::EngineInitTest;
using testing_util::EnginePreviewTest;
using testing_util::TestPusher;
using testing_util::WaitFor;

// Holders that were never filled still take up their place, so the size is 13 before any
// initialisation.
TEST(NativeLivePusherPluginListTest, AFreshEngineListsThirteenEmptyHolders) {
  NativeLivePusher pusher;
  const auto plugins = pusher.GetPluginList();
  ASSERT_EQ(plugins.size(), 13u);
  for (const auto& plugin : plugins) EXPECT_EQ(plugin, nullptr);
}

// Checks places rather than mere membership: a holder inserted in the middle of the list would
// shift the later indexes. Index 8 is the lumo pusher, which stays null because no push has begun.
TEST_F(EngineInitTest, ThePluginListKeepsItsOrderWithTheHeldPlugins) {
  ASSERT_EQ(Init(), 0);
  const auto plugins = pusher_->GetPluginList();
  ASSERT_EQ(plugins.size(), 13u);
  EXPECT_EQ(plugins[0], pusher_->audio_device_);
  EXPECT_EQ(plugins[1], pusher_->audio_process_);
  EXPECT_EQ(plugins[2], pusher_->live_player_);
  EXPECT_EQ(plugins[4], pusher_->video_capture_);
  EXPECT_EQ(plugins[6], pusher_->video_render_);
  EXPECT_EQ(plugins[8], nullptr);
  EXPECT_EQ(plugins[11], pusher_->video_detect_);
}

// The two refusals log different texts: the first call comes before Init, the second after it but
// without a preview. Neither reaches the line that logs the count and interval.
TEST_F(EngineInitTest, SnapshotsAreRefusedUnlessPreviewingWithARender) {
  pusher_->Snapshot(1, 0);
  EXPECT_EQ(logs_.Count("Snapshot invalid state"), 1);
  ASSERT_EQ(Init(), 0);
  pusher_->Snapshot(1, 0);
  EXPECT_EQ(logs_.Count("Snapshot return invalid state"), 1);
  EXPECT_EQ(logs_.Count("Snapshot() count"), 0);
}

// The canvas of stream mode over EGL, its output read by a sink in the encoder's place.
class VideoCanvasTest : public EngineInitTest {
 protected:
  void SetUp() override {
    // The display is checked before the engine is set up, so a machine without EGL does not get as
    // far as the canvas.
    std::string why;
    if (!platform::EglAvailable(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << "no EGL display: " << why;
    EngineInitTest::SetUp();
  }
  void TearDown() override {
    // sink_ is null in a test that never called MakeCanvas, and googletest runs TearDown after a
    // skipped SetUp as well.
    if (sink_) sink_->UnInit();
    EngineInitTest::TearDown();
  }
  // The canvas for `encoder_mode`, linked to the sink.
  void MakeCanvas(int32_t encoder_mode) {
    // Set ahead of Init so that the engine's configuration carries the mode when InitVideoCanvas
    // reads it.
    config_.encoderMode = encoder_mode;
    ASSERT_EQ(Init(), 0);
    // Installed after Init, since the format test counts the events and expects exactly one, that
    // of the render context.
    pusher_->InitEventNotify(&testing_util::EventRecorder::Callback, &recorder_);
    auto canvas = std::make_shared<avcore::VideoCanvasPlugin>(&pusher_->micro_core_,
                                                              avcore::kVideoCanvasPluginId);
    canvas->Init();
    pusher_->video_canvas_ = canvas;
    // The sink stands behind the canvas and keeps what comes out, so the format can be read
    // without running an encoder.
    sink_ = std::make_shared<avcore::testing_util::SinkPlugin>(&pusher_->micro_core_, 20);
    sink_->Init();
    ASSERT_EQ(pusher_->micro_core_.LinkSourceDest(canvas, sink_, nullptr), 0);
  }
  // The format of the canvas's output for one I420 frame.
  int32_t OutputFormat() {
    // A 16x16 I420 picture has a full-width luma plane and two half-width chroma planes, hence 16,
    // 8 and 8; the fourth plane does not exist.
    const int32_t strides[4] = {16, 8, 8, 0};
    auto frame = std::make_shared<vyx::VideoFrame>(16, 16, strides, avcore::kImageFormatI420, 1, 0);
    pusher_->micro_core_.SendData(pusher_->video_canvas_, frame);
    // The canvas works on its own queue: without the flush the sink could be read before the frame
    // had come through.
    pusher_->video_canvas_->GetTaskQueue()->Flush(true, true);
    const auto out = sink_->Frame(0);
    // No output gives -1, which matches neither expected format, so a lost frame shows up as a
    // failed comparison.
    return out ? out->format : -1;
  }

  testing_util::EventRecorder recorder_;
  std::shared_ptr<avcore::testing_util::SinkPlugin> sink_;
};

// After Init alone the canvas holder is still empty, because only MakeCanvas fills it in these
// tests.
TEST_F(VideoCanvasTest, WithoutACanvasTheInitialisationIsRefused) {
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(pusher_->InitVideoCanvas(), kErrInvalidParam);
  EXPECT_EQ(logs_.Count("InitVideoCanvas():input is error."), 1);
}

struct CanvasCase {
  int32_t encoder_mode;
  int32_t pixel_format;
};

class VideoCanvasFormatTest : public VideoCanvasTest,
                              public ::testing::WithParamInterface<CanvasCase> {};

// Runs the initialisation once, sends a frame through to see the format that was really chosen,
// then initialises again to show that the second call does nothing.
TEST_P(VideoCanvasFormatTest, TheEncoderModeChoosesThePixelFormatAndTheContextIsAnnounced) {
  MakeCanvas(GetParam().encoder_mode);
  ASSERT_EQ(pusher_->InitVideoCanvas(), 0);
  EXPECT_EQ(pusher_->render_inited_, 1);
  EXPECT_EQ(logs_.Count("initVideoCanavas success"), 1);
  EXPECT_EQ(OutputFormat(), GetParam().pixel_format);
  const auto events = recorder_.Take(pusher_->task_queue());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, kEventRenderContextCreated);
  // value6 is where InitVideoCanvas puts the context pointer, cast to an integer, so it must not
  // be zero.
  EXPECT_NE(events[0].data.value6, 0);
  // Once per render-initialised period.
  EXPECT_EQ(pusher_->InitVideoCanvas(), 0);
  // The second call returned 0 at the render_inited_ check, so the success line is still logged
  // only once.
  EXPECT_EQ(logs_.Count("initVideoCanavas success"), 1);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

// One case for each side of the choice in InitVideoCanvas: mode 0 and a non-zero mode.
INSTANTIATE_TEST_SUITE_P(EncoderModes, VideoCanvasFormatTest,
                         ::testing::Values(CanvasCase{0, 3},
                                           CanvasCase{1, avcore::kImageFormatI420}));

// Collects the host's snapshot images.
struct SnapshotHost {
  // Guards pts, which the delivering thread appends to while the test thread reads its size.
  std::mutex mutex;
  std::vector<int64_t> pts;
  void* user = nullptr;

  // The user pointer must be the SnapshotHost given along with the callback. A null image is
  // recorded as -1, so it still counts as a delivery.
  static void Callback(std::unique_ptr<vyx::VideoFrame> image, void* user) {
    auto* host = static_cast<SnapshotHost*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->pts.push_back(image ? image->pts : -1);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return pts.size();
  }
};

// The render thread delivers while the host swaps the callback: each image reaches the callback
// stored at that moment, and none is lost once one is set.
TEST(SnapshotCallbackTest, ACallbackSwappedDuringDeliveryLosesNoImage) {
  SnapshotCallback bridge;
  // Delivered while no callback is set, so it reaches neither host. The final sum of exactly 200
  // proves that it was not kept for later.
  bridge.OnSnapshot(std::make_unique<vyx::VideoFrame>(0u, 2, 2, avcore::kImageFormatTexture2D, 1));
  SnapshotHost first, second;
  bridge.Set(&SnapshotHost::Callback, &first);
  constexpr int kImages = 200;
  std::thread render([&] {
    for (int i = 0; i < kImages; ++i) {
      bridge.OnSnapshot(
          std::make_unique<vyx::VideoFrame>(0u, 2, 2, avcore::kImageFormatTexture2D, i));
    }
  });
  // Odd rounds install the first host and even ones the second, so the function and its user
  // pointer change together 50 times during the delivery.
  for (int i = 0; i < 50; ++i) bridge.Set(&SnapshotHost::Callback, i % 2 ? &first : &second);
  // All 200 images have been handed over once the thread has ended; counting earlier could miss
  // some.
  render.join();
  // How the images divide between the hosts depends on timing, so only the sum is fixed.
  EXPECT_EQ(first.Count() + second.Count(), static_cast<size_t>(kImages));
}

TEST_F(EnginePreviewTest, ASnapshotSeriesDeliversEachPictureAtOrAfterItsTime) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  Settle();
  SnapshotHost host;
  // The render is torn down before the host goes, on every path out of the test.
  struct StopPreviewOnExit {
    TestPusher* pusher;
    // Declared after host, so this destructor runs first. The flush lets work already queued
    // finish while the host still exists.
    ~StopPreviewOnExit() {
      pusher->StopPreview();
      pusher->task_queue()->Flush(true, true);
    }
  } stop{pusher_.get()};
  EXPECT_EQ(pusher_->SetSnapshotCallback(&SnapshotHost::Callback, &host), 0);
  // Read before the request, so it is a lower bound for the moment the series starts.
  const int64_t start_us = avcore::GetTimeUs();
  pusher_->Snapshot(3, 500);
  EXPECT_EQ(logs_.Count("Snapshot() count 3, interval 500"), 1);
  // The series spans a second of rendered frames.
  WaitFor([&] {
    // A picture is taken from a rendered frame, so frames have to keep coming: at 40 ms a round,
    // the second up to the third picture takes about 25 rounds.
    Produce();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return host.Count() == 3;
  });
  // Declared after the preview guard, so the lock is released before the preview stops; a callback
  // still waiting for the mutex can then finish.
  std::lock_guard<std::mutex> lock(host.mutex);
  ASSERT_EQ(host.pts.size(), 3u);
  // Times are in microseconds: with an interval of 500 ms the pictures are due at start, start +
  // 500000 and start + 1000000.
  for (int i = 0; i < 3; ++i) EXPECT_GE(host.pts[i], start_us + i * 500000) << i;
}

}  // namespace
}  // namespace engine
