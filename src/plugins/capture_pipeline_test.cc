// The capture plugin over the real camera object (manual frames), linked to a sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture/video_capture.h"
#include "capture/video_capture_objc.h"
#include "core/micro_core.h"
#include "platform/camera/camera_device.h"
#include "platform/camera/camera_session.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/plugin_test_util.h"
#include "testing/scoped_process_state.h"

namespace avcore {
namespace {

TEST(CapturePipelineTest, CameraFramesReachTheSinkAsRawVideoFrames) {
  morvo_testing::ScopedProcessStateForTest process_state;
  platform::CameraSession::SetManualFramesForTesting(true);
  auto camera =
      std::make_unique<avbase::VideoCapture>(std::make_unique<avbase::VideoCaptureObjc>(""));
  avbase::SetVideoCaptureForTesting(camera.get());
  MicroCoreHandler core;
  auto capture = std::make_shared<CaptureVideoPlugin>(&core, kCaptureVideoPluginId);
  auto sink = std::make_shared<testing_util::SinkPlugin>(&core, 13);
  capture->Init();
  sink->Init();
  ASSERT_EQ(0, core.LinkSourceDest(capture, sink, nullptr));
  capture->GetTaskQueue()->Flush(true, true);

  CaptureVideoConfig config;
  config.width = 540;  // stepped up to 720 x 1280
  config.height = 960;
  config.fps = 30;
  ASSERT_EQ(0, capture->CaptureInit(&config));
  ASSERT_EQ(0, capture->CaptureStart(-1, 9));
  avbase::VideoCaptureObjc* objc = camera->camera();
  for (int i = 0; i < 3; ++i) objc->FlushCameraQueue();
  auto session = objc->session();
  ASSERT_TRUE(session && session->IsRunning());

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(session->ProduceFrameForTesting());
    objc->FlushOutputQueue();
  }
  auto items = sink->Items();
  ASSERT_EQ(2u, items.size());
  auto frame = sink->Frame(1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(kImageFormatNV12, frame->format);
  EXPECT_EQ(720, frame->width);
  EXPECT_EQ(1280, frame->height);
  // The camera's buffer itself, at its padded rows.
  ASSERT_TRUE(frame->pixelBuffer);
  EXPECT_EQ(nullptr, frame->data);
  EXPECT_EQ(768, frame->strides[0]);
  EXPECT_EQ(768, frame->strides[1]);
  EXPECT_EQ(768 * 1280, frame->planeSizes[0]);
  EXPECT_EQ(768 * 640, frame->planeSizes[1]);
  EXPECT_EQ(9, frame->streamId);
  EXPECT_EQ(kCaptureVideoPluginId, frame->sourcePluginId);
  EXPECT_GT(frame->pts, sink->Frame(0)->pts);

  // Pause: frames are neither delivered by the camera nor forwarded.
  ASSERT_EQ(0, capture->CapturePause());
  ASSERT_TRUE(session->ProduceFrameForTesting());
  objc->FlushOutputQueue();
  EXPECT_EQ(2u, sink->Items().size());

  ASSERT_EQ(0, capture->CaptureStop());
  ASSERT_EQ(0, capture->CaptureDestory());
  for (int i = 0; i < 3; ++i) objc->FlushCameraQueue();
  EXPECT_FALSE(session->IsRunning());
  capture->UnInit();
  sink->UnInit();
  avbase::SetVideoCaptureForTesting(nullptr);
}

// Every way back to started after a pause delivers frames again: the camera's own pause flag
// must be lifted by the start, not only by a resume.
TEST(CapturePipelineTest, FramesFlowAgainAfterEveryStartThatFollowsAPause) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // after init, start and pause
  };
  const Case kCases[] = {
      {"pause, start", {"start"}},
      {"pause, stop, start", {"stop", "start"}},
      {"pause, stop, destroy, init, start", {"stop", "destroy", "init", "start"}},
      {"pause, destroy, init, resume", {"destroy", "init", "resume"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    morvo_testing::ScopedProcessStateForTest process_state;
    platform::CameraSession::SetManualFramesForTesting(true);
    auto camera =
        std::make_unique<avbase::VideoCapture>(std::make_unique<avbase::VideoCaptureObjc>(""));
    avbase::SetVideoCaptureForTesting(camera.get());
    avbase::VideoCaptureObjc* objc = camera->camera();
    MicroCoreHandler core;
    auto capture = std::make_shared<CaptureVideoPlugin>(&core, kCaptureVideoPluginId);
    auto sink = std::make_shared<testing_util::SinkPlugin>(&core, 13);
    capture->Init();
    sink->Init();
    ASSERT_EQ(0, core.LinkSourceDest(capture, sink, nullptr));
    capture->GetTaskQueue()->Flush(true, true);
    CaptureVideoConfig config;
    config.width = 640;
    config.height = 480;
    auto settle = [&] {
      for (int i = 0; i < 3; ++i) objc->FlushCameraQueue();
    };
    ASSERT_EQ(0, capture->CaptureInit(&config));
    ASSERT_EQ(0, capture->CaptureStart(-1, 1));
    ASSERT_EQ(0, capture->CapturePause());
    for (const std::string& step : c.steps) {
      int32_t result = -1;
      if (step == "start") result = capture->CaptureStart(-1, 1);
      if (step == "stop") result = capture->CaptureStop();
      if (step == "destroy") result = capture->CaptureDestory();
      if (step == "init") result = capture->CaptureInit(&config);
      if (step == "resume") result = capture->CaptureResume();
      ASSERT_EQ(0, result) << step;
      settle();
    }
    ASSERT_EQ(kCaptureStarted, capture->GetState());
    auto session = objc->session();
    ASSERT_TRUE(session && session->IsRunning());
    ASSERT_TRUE(session->ProduceFrameForTesting());
    objc->FlushOutputQueue();
    EXPECT_EQ(1u, sink->Items().size());

    capture->CaptureStop();
    capture->CaptureDestory();
    settle();
    capture->UnInit();
    sink->UnInit();
    avbase::SetVideoCaptureForTesting(nullptr);
  }
}

// The real camera object (manual frames) under a started capture plugin linked to a sink.
class CameraGraph {
 public:
  CameraGraph() {
    platform::CameraSession::SetManualFramesForTesting(true);
    camera_ =
        std::make_unique<avbase::VideoCapture>(std::make_unique<avbase::VideoCaptureObjc>(""));
    avbase::SetVideoCaptureForTesting(camera_.get());
    capture_ = std::make_shared<CaptureVideoPlugin>(&core_, kCaptureVideoPluginId);
    sink_ = std::make_shared<testing_util::SinkPlugin>(&core_, 13);
    capture_->Init();
    sink_->Init();
  }
  ~CameraGraph() {
    if (capture_) Destroy();
    sink_->UnInit();
    avbase::SetVideoCaptureForTesting(nullptr);
    platform::CameraSession::SetPainterForTesting(nullptr);
  }
  // Init and start at `width` x `height`; false when the camera did not come up.
  bool Start(int32_t width, int32_t height) {
    if (core_.LinkSourceDest(capture_, sink_, nullptr) != 0) return false;
    capture_->GetTaskQueue()->Flush(true, true);
    CaptureVideoConfig config;
    config.width = width;
    config.height = height;
    if (capture_->CaptureInit(&config) != 0 || capture_->CaptureStart(-1, 1) != 0) return false;
    Settle();
    return session() && session()->IsRunning();
  }
  // One camera frame through to the sink; the newest frame the sink holds.
  std::shared_ptr<vyx::VideoFrame> Produce() {
    if (!session()->ProduceFrameForTesting()) return nullptr;
    camera_->camera()->FlushOutputQueue();
    auto items = sink_->Items();
    return items.empty() ? nullptr : std::dynamic_pointer_cast<vyx::VideoFrame>(items.back());
  }
  // Stop, destroy and let go of the plugin and of the whole camera with its pool.
  void Destroy() {
    capture_->CaptureStop();
    capture_->CaptureDestory();
    Settle();
    capture_->UnInit();
    capture_.reset();
    camera_.reset();
  }
  std::shared_ptr<platform::CameraSession> session() { return camera_->camera()->session(); }
  testing_util::SinkPlugin& sink() { return *sink_; }

 private:
  void Settle() {
    for (int i = 0; i < 3; ++i) camera_->camera()->FlushCameraQueue();
  }

  morvo_testing::ScopedProcessStateForTest process_state_;
  std::unique_ptr<avbase::VideoCapture> camera_;
  MicroCoreHandler core_;
  std::shared_ptr<CaptureVideoPlugin> capture_;
  std::shared_ptr<testing_util::SinkPlugin> sink_;
};

// The bytes of a buffer's planes, row by row within its width.
std::vector<uint8_t> PlaneBytesOf(platform::PixelBuffer* buffer) {
  std::vector<uint8_t> bytes;
  if (buffer->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) return bytes;
  for (int plane = 0; plane < buffer->PlaneCount(); ++plane) {
    const size_t row =
        static_cast<size_t>(buffer->PlaneWidth(plane)) * buffer->BytesPerSample(plane);
    for (int y = 0; y < buffer->PlaneHeight(plane); ++y) {
      const uint8_t* start = buffer->BaseAddress(plane) + y * buffer->BytesPerRow(plane);
      bytes.insert(bytes.end(), start, start + row);
    }
  }
  buffer->Unlock(platform::kPixelBufferLockReadOnly);
  return bytes;
}

// Frames reach the plugin's consumers as the camera pool's own buffers: no block is allocated
// or copied per frame, a buffer in use is never handed out again, and once consumers let go
// the same few buffers come round again however many frames pass.
TEST(CapturePipelineTest, FramesAreThePoolsBuffersAndComeRoundAgain) {
  CameraGraph graph;
  ASSERT_TRUE(graph.Start(640, 480));
  auto first = graph.Produce();
  ASSERT_TRUE(first);
  platform::PixelBuffer* held = first->pixelBuffer;
  ASSERT_TRUE(held);
  EXPECT_EQ(nullptr, first->data);
  EXPECT_EQ(0, first->dataSize);
  EXPECT_EQ(held->Width(), first->width);
  EXPECT_EQ(held->Height(), first->height);
  EXPECT_EQ(static_cast<int32_t>(held->BytesPerRow(0)), first->strides[0]);
  EXPECT_EQ(static_cast<int32_t>(held->BytesPerRow(1)), first->strides[1]);
  EXPECT_EQ(2, held->RetainCount());  // the pool's and the frame's

  auto second = graph.Produce();
  ASSERT_TRUE(second && second->pixelBuffer);
  EXPECT_NE(held, second->pixelBuffer);  // the first is still in use
  std::vector<platform::PixelBuffer*> made = {held, second->pixelBuffer};
  // Kept alive by the pool alone once the frames go, so these addresses stay theirs.
  platform::PixelBufferPtr watch(held->Retain());
  first.reset();
  second.reset();
  graph.sink().Clear();
  EXPECT_EQ(2, watch->RetainCount());  // the pool still holds it
  watch.reset();

  for (int i = 0; i < 200; ++i) {
    auto frame = graph.Produce();
    ASSERT_TRUE(frame && frame->pixelBuffer) << i;
    ASSERT_NE(made.end(), std::find(made.begin(), made.end(), frame->pixelBuffer)) << i;
    frame.reset();
    graph.sink().Clear();
  }
}

// A consumer may keep a frame past stop, destroy and the camera's end: the picture stays as it
// was delivered (the pool never paints into it) and the buffer goes with its last holder.
TEST(CapturePipelineTest, AFrameHeldPastStopAndDestroyKeepsItsPicture) {
  int painted = 0;  // outlives the graph, which lets go of the painter
  CameraGraph graph;
  platform::CameraSession::SetPainterForTesting([&painted](platform::PixelBuffer* buffer) {
    ++painted;
    for (int plane = 0; plane < buffer->PlaneCount(); ++plane) {
      for (int y = 0; y < buffer->PlaneHeight(plane); ++y) {
        std::fill_n(buffer->BaseAddress(plane) + y * buffer->BytesPerRow(plane),
                    buffer->PlaneWidth(plane) * buffer->BytesPerSample(plane),
                    static_cast<uint8_t>(painted * 16 + plane));
      }
    }
  });
  ASSERT_TRUE(graph.Start(640, 480));
  auto kept = graph.Produce();
  ASSERT_TRUE(kept && kept->pixelBuffer);
  const std::vector<uint8_t> delivered = PlaneBytesOf(kept->pixelBuffer);
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(16, delivered[0]);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(graph.Produce());
  graph.sink().Clear();
  graph.Destroy();
  EXPECT_EQ(6, painted);
  EXPECT_EQ(1, kept->pixelBuffer->RetainCount());  // the pool is gone; the frame holds it alone
  EXPECT_EQ(delivered, PlaneBytesOf(kept->pixelBuffer));
}

}  // namespace
}  // namespace avcore
