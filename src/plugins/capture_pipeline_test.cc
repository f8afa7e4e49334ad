// The capture plugin over the real camera object (manual frames), linked to a sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/video_capture.h"
#include "capture/video_capture_objc.h"
#include "core/micro_core.h"
#include "platform/camera/camera_device.h"
#include "platform/camera/camera_session.h"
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
  EXPECT_EQ(720, frame->strides[0]);
  EXPECT_EQ(720, frame->strides[1]);
  EXPECT_EQ(720 * 1280, frame->planeSizes[0]);
  EXPECT_EQ(720 * 640, frame->planeSizes[1]);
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

}  // namespace
}  // namespace avcore
