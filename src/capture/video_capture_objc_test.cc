#include "capture/video_capture_objc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/capture_test_util.h"
#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"
#include "platform/video/pixel_buffer.h"

namespace avbase {
namespace {

using platform::CameraFormat;
using platform::FrameRateRange;
using testing_util::CameraFixture;
using testing_util::LogCapture;

TEST(CaptureFormatTest, PicksTheNearestFormatFirstOnTies) {
  const std::vector<CameraFormat> formats = {
      {1920, 1080, 0, 1, {}}, {1280, 720, 0, 1, {}}, {640, 480, 0, 1, {}}};
  EXPECT_EQ(1, SelectCaptureFormat(formats, 720, 1280));  // d = 1000, 0, 880
  EXPECT_EQ(1, SelectCaptureFormat(formats, 1280, 720));
  EXPECT_EQ(2, SelectCaptureFormat(formats, 480, 640));
  EXPECT_EQ(0, SelectCaptureFormat(formats, 2000, 2000));
  EXPECT_EQ(-1, SelectCaptureFormat({}, 720, 1280));
}

TEST(CaptureFrameRateTest, ChoosesTheRangeAndRate) {
  struct Case {
    std::vector<FrameRateRange> ranges;
    int32_t want;
    int index;
    int32_t rate;
    bool exact;
    int32_t too_high;
  };
  const Case kCases[] = {
      {{{1, 30}, {1, 60}}, 25, 1, 25, false, -1},  // midpoints 15.5 and 30.5
      {{{30, 30}}, 30, 0, 30, true, -1},
      {{{15, 30}}, 60, 0, 30, false, 30},
      {{{10, 15}, {24, 30}}, 20, 0, 12, false, -1},  // between ranges: the first's midpoint
      {{{10, 15}, {24, 30}}, 5, 0, 10, false, -1},
  };
  for (const Case& c : kCases) {
    FrameRateChoice choice = SelectFrameRate(c.ranges, c.want);
    EXPECT_EQ(c.index, choice.index) << c.want;
    EXPECT_EQ(c.rate, choice.rate) << c.want;
    EXPECT_EQ(c.exact, choice.exact) << c.want;
    EXPECT_EQ(c.too_high, choice.too_high_max) << c.want;
  }
}

using VideoCaptureObjcTest = CameraFixture;

TEST_F(VideoCaptureObjcTest, StartsWithTheNearestFormatAndDeliversUprightNV12) {
  LogCapture logs;
  Start(Config(720, 1280));
  EXPECT_EQ(1,
            logs.Count("<Video:capture> [video_capture_objc:] [Tag:info] Selected w=1280,h=720"));
  auto device = objc()->captureDevice();
  ASSERT_TRUE(device);
  EXPECT_EQ(1280, device->ActiveFormat().width);
  EXPECT_EQ(1000000 / 30, device->ActiveMinFrameDurationUs());
  EXPECT_EQ(2, objc()->captureState());

  ASSERT_TRUE(Produce());
  auto frames = callback_.Frames();
  ASSERT_EQ(1u, frames.size());
  const auto& f = frames[0];
  EXPECT_EQ(kVideoNV12, f.format);
  EXPECT_EQ(720, f.width);
  EXPECT_EQ(1280, f.height);
  EXPECT_EQ(720, f.strides[0]);
  EXPECT_EQ(720, f.strides[1]);
  EXPECT_EQ(0, f.rotation);
  EXPECT_EQ(0, f.source);
  EXPECT_EQ(720 * 1280 * 3 / 2, f.size);
  EXPECT_GT(f.pts_us, 0);
  // The frame number 0 is drawn dark into the top-left blocks.
  EXPECT_EQ(16, f.bytes[0]);
  EXPECT_EQ(1, logs.Count("[Tag:event] first video frame captured w=720,h=1280,f=nv12,interval="));
}

#if !defined(NDEBUG)
using VideoCaptureObjcDeathTest = CameraFixture;

// Dropping the camera from a frame callback (its output thread) would stop and wait for that
// very thread; the check ends the process with the reason instead of a hang.
TEST_F(VideoCaptureObjcDeathTest, DestructionFromTheOutputThreadFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start(Config(640, 480));
  EXPECT_DEATH(
      {
        auto queue = objc()->OutputQueueForTesting();
        VideoCapture* camera = capture_.release();
        queue->PostTask(avcore::CoreTask::create(RTC_FROM_HERE, "drop", avcore::kTaskCommand,
                                                 [camera] { delete camera; }));
        // Bounded, so a check that does not fire fails the test instead of hanging it.
        rtc::Event never(true, false);
        never.Wait(10000);
      },
      "the camera is destroyed from its own output thread");
}
#endif

TEST_F(VideoCaptureObjcTest, SetCameraFpsAppliesTheChosenRate) {
  LogCapture logs;
  Start(Config());
  objc()->SetCameraFPS(25);
  EXPECT_EQ(40000, objc()->captureDevice()->ActiveMinFrameDurationUs());
  EXPECT_EQ(40000, objc()->captureDevice()->ActiveMaxFrameDurationUs());
  EXPECT_EQ(1, logs.Count("Set capture FPS range: 25 25"));
  objc()->SetCameraFPS(90);
  EXPECT_EQ(1, logs.Count("Desired fps 90 is bigger than the max supported fps 60"));
  // A refused lock changes nothing.
  objc()->captureDevice()->SetLockFailure(true);
  objc()->SetCameraFPS(10);
  EXPECT_EQ(1000000 / 60, objc()->captureDevice()->ActiveMinFrameDurationUs());
  objc()->captureDevice()->SetLockFailure(false);
}

TEST_F(VideoCaptureObjcTest, BacklogHoldsSixBuffersAndDropsTheSeventh) {
  LogCapture logs;
  Start(Config(640, 480));
  auto queue = objc()->OutputQueueForTesting();
  ASSERT_TRUE(queue);
  auto started = std::make_shared<rtc::Event>(true, false);
  auto release = std::make_shared<rtc::Event>(true, false);
  queue->PostTask(
      avcore::CoreTask::create(RTC_FROM_HERE, "block", avcore::kTaskCommand, [started, release] {
        started->Set();
        release->Wait(rtc::Event::kForever);
      }));
  started->Wait(rtc::Event::kForever);
  auto session = objc()->session();
  const int64_t before_us = rtc::MonotonicMicros();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(session->ProduceFrameForTesting());
  const int64_t handed_over_us = rtc::MonotonicMicros();
  EXPECT_EQ(6u, objc()->PendingBuffers());
  EXPECT_EQ(1, logs.Count("captureOutput drop frame"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release->Set();
  objc()->FlushOutputQueue();
  EXPECT_EQ(6u, callback_.Frames().size());
  // Each picture is stamped when the camera handed it over, not when the backlog let it out.
  for (const auto& f : callback_.Frames()) {
    EXPECT_GE(f.pts_us, before_us);
    EXPECT_LE(f.pts_us, handed_over_us);
  }
  EXPECT_EQ(0u, objc()->PendingBuffers());
}

TEST_F(VideoCaptureObjcTest, PauseDropsAtTheOutputStepAndResumeRestores) {
  Start(Config());
  ASSERT_EQ(0, capture_->Pause());
  ASSERT_TRUE(Produce());
  EXPECT_TRUE(callback_.Frames().empty());
  EXPECT_TRUE(capture_->IsCapturing());
  ASSERT_EQ(0, capture_->Resume());
  ASSERT_TRUE(Produce());
  EXPECT_EQ(1u, callback_.Frames().size());
}

TEST_F(VideoCaptureObjcTest, StopDiscardsAndRestartDelivers) {
  Start(Config());
  capture_->Stop();
  Settle();
  EXPECT_FALSE(capture_->IsCapturing());
  EXPECT_EQ(0, objc()->captureState());  // stopping, then idle once stopped
  EXPECT_FALSE(Produce());
  EXPECT_TRUE(callback_.Frames().empty());
  capture_->Start();
  Settle();
  ASSERT_TRUE(Produce());
  EXPECT_EQ(1u, callback_.Frames().size());
}

// An odd-sized camera: every chroma row of the last picture row survives, in both copies.
TEST_F(VideoCaptureObjcTest, OddSizesKeepTheirLastChromaRowAndColumn) {
  platform::CameraDevice::Capabilities caps;
  platform::SetVideoDevicesForTesting({std::make_shared<platform::CameraDevice>(
      "odd", "Odd Camera", platform::CameraPosition::kBack,
      std::vector<CameraFormat>{{7, 5, platform::kCameraPixelFormat420f, 2, {{1, 30}}}}, caps)});
  for (int32_t output : {kCaptureOutputNV12, kCaptureOutputI420}) {
    VideoCaptureConfig config = Config(7, 5, output);
    config.rotation = 90;  // landscape: delivered as 7 x 5
    Start(config);
    ASSERT_TRUE(Produce());
    auto frames = callback_.Frames();
    ASSERT_FALSE(frames.empty());
    const auto& f = frames.back();
    EXPECT_EQ(7, f.width);
    EXPECT_EQ(5, f.height);
    if (output == kCaptureOutputNV12) {
      EXPECT_EQ(8, f.strides[1]);
      EXPECT_EQ(7 * 5 + 8 * 3, f.size);
      // The pattern's V of the last pair in the last chroma row: 192 - row.
      EXPECT_EQ(192 - 2, f.bytes[35 + 2 * 8 + 7]);
    } else {
      EXPECT_EQ(kVideoI420, f.format);
      EXPECT_EQ(4, f.strides[1]);
      EXPECT_EQ(7 * 5 + 2 * 4 * 3, f.size);
      EXPECT_EQ(192 - 2, f.bytes[35 + 12 + 2 * 4 + 3]);
    }
    capture_->Stop();
    capture_->UnInit();
    Settle();
  }
}

TEST_F(VideoCaptureObjcTest, NativeFramesCarryThePixelBuffer) {
  Start(Config(640, 480, kCaptureOutputPixelBuffer));
  ASSERT_TRUE(Produce());
  auto frames = callback_.Frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(kVideoPixelBuffer, frames[0].format);
  EXPECT_TRUE(frames[0].bytes.empty());
}

TEST_F(VideoCaptureObjcTest, NoDeviceLeavesASessionThatDeliversNothing) {
  LogCapture logs;
  platform::SetVideoDevicesForTesting({});
  ASSERT_EQ(0, capture_->Init(Config()));
  capture_->Start();
  Settle();
  EXPECT_EQ(1, logs.Count("initCapture no device "));
  EXPECT_EQ(1, logs.Count("lockForConfiguration::Failed to set active format!"));
  EXPECT_FALSE(capture_->IsCapturing());
}

// A receiver whose OnFrame blocks until released.
class SlowCallback : public VideoCaptureInterface::VideoCaptureCallBack {
 public:
  void OnFrame(VideoFrame*) override {
    entered.Set();
    release.Wait(rtc::Event::kForever);
  }
  void OnEvent(int32_t, int32_t) override {}

  rtc::Event entered{false, false};
  rtc::Event release{false, false};
};

TEST(VideoCaptureTest, UnregisteringWaitsForTheDeliveryInProgress) {
  VideoCapture capture(nullptr);
  SlowCallback slow;
  capture.SetCallBack(&slow);
  VideoFrame frame(0, 2, 2, nullptr, kVideoNV12, 0);
  std::thread delivery([&] { capture.DeliverFrame(&frame); });
  ASSERT_TRUE(slow.entered.Wait(rtc::Event::kForever));
  rtc::Event unregistered(true, false);
  std::thread host([&] {
    capture.SetCallBack(nullptr);
    unregistered.Set();
  });
  // While OnFrame runs the receiver may not be destroyed, so SetCallBack must not return.
  EXPECT_FALSE(unregistered.Wait(50));
  slow.release.Set();
  delivery.join();
  host.join();
  EXPECT_TRUE(unregistered.Wait(0));
  capture.DeliverFrame(&frame);  // dropped: no callback left
  EXPECT_FALSE(slow.entered.Wait(0));
}

// Counts the frames it is handed.
class CountingCallback : public VideoCaptureInterface::VideoCaptureCallBack {
 public:
  void OnFrame(VideoFrame*) override { ++frames; }
  void OnEvent(int32_t, int32_t) override {}
  int frames = 0;
};

// The one camera serves one capture at a time: a second capture's claim is refused, and its
// release (as its teardown makes one) leaves the holder's frames flowing. Once the holder has
// let go, the next claim is taken; claiming again while holding is taken too.
TEST(VideoCaptureTest, OneCaptureHoldsTheCameraUntilItLetsGo) {
  VideoCapture capture(nullptr);
  CountingCallback holder, other;
  VideoFrame frame(0, 2, 2, nullptr, kVideoNV12, 0);
  ASSERT_TRUE(capture.ClaimCallBack(&holder));
  EXPECT_TRUE(capture.ClaimCallBack(&holder));
  EXPECT_FALSE(capture.ClaimCallBack(&other));
  capture.ReleaseCallBack(&other);
  capture.DeliverFrame(&frame);
  EXPECT_EQ(holder.frames, 1);
  EXPECT_EQ(other.frames, 0);
  capture.ReleaseCallBack(&holder);
  capture.DeliverFrame(&frame);  // dropped: nobody holds the camera
  EXPECT_EQ(holder.frames, 1);
  ASSERT_TRUE(capture.ClaimCallBack(&other));
  capture.DeliverFrame(&frame);
  EXPECT_EQ(other.frames, 1);
  capture.ReleaseCallBack(&other);
}

}  // namespace
}  // namespace avbase
