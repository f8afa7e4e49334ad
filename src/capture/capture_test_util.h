// Helpers of the camera tests: a camera object over manual frames with a recording callback.
#ifndef CAPTURE_CAPTURE_TEST_UTIL_H_
#define CAPTURE_CAPTURE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/video_capture.h"
#include "capture/video_capture_objc.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "platform/camera/camera_device.h"
#include "platform/camera/camera_session.h"
#include "testing/scoped_process_state.h"

namespace avbase {
namespace testing_util {

struct DeliveredFrame {
  int32_t format, width, height, rotation, source, size;
  int32_t strides[4];
  int64_t pts_us;
  std::vector<uint8_t> bytes;
};

class RecordingCallback : public VideoCaptureInterface::VideoCaptureCallBack {
 public:
  void OnFrame(VideoFrame* frame) override {
    DeliveredFrame d{frame->format_,
                     frame->width_,
                     frame->height_,
                     frame->rotation_,
                     frame->source_,
                     frame->size_,
                     {},
                     frame->pts_us_,
                     {}};
    for (int i = 0; i < 4; ++i) d.strides[i] = frame->strides_[i];
    if (frame->Data()) d.bytes.assign(frame->Data(), frame->Data() + frame->size_);
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(d));
  }
  void OnEvent(int32_t code, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(code);
  }
  std::vector<DeliveredFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<int32_t> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<DeliveredFrame> frames_;
  std::vector<int32_t> events_;
};

using LogCapture = rtc::LogCaptureForTest;

// A camera (facade and object) over manual frames: tests call Produce to make one.
class CameraFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::CameraSession::SetManualFramesForTesting(true);
    capture_ = std::make_unique<VideoCapture>(std::make_unique<VideoCaptureObjc>(""));
    capture_->SetCallBack(&callback_);
  }
  void TearDown() override {
    capture_->SetCallBack(nullptr);
    capture_.reset();
  }

  VideoCaptureConfig Config(int32_t width = 720, int32_t height = 1280, int32_t output = 1) {
    VideoCaptureConfig config;
    config.position = 0;  // back
    config.width = width;
    config.height = height;
    config.fps = 30;
    config.output_type = output;
    config.business = kCaptureBusinessMonotonic;
    return config;
  }
  // Init and start, waiting until the session runs.
  void Start(const VideoCaptureConfig& config) {
    ASSERT_EQ(0, capture_->Init(config));
    ASSERT_EQ(0, capture_->Start());
    Settle();
    ASSERT_TRUE(capture_->IsCapturing());
  }
  void Settle() {
    for (int i = 0; i < 3; ++i) objc()->FlushCameraQueue();
    objc()->FlushOutputQueue();
  }
  // One frame through the whole path, delivered when this returns.
  bool Produce() {
    auto session = objc()->session();
    if (!session || !session->ProduceFrameForTesting()) return false;
    objc()->FlushOutputQueue();
    return true;
  }
  VideoCaptureObjc* objc() { return capture_->camera(); }

  // First, so it resets before anything else of the fixture exists and after all is gone.
  morvo_testing::ScopedProcessStateForTest process_state_;
  RecordingCallback callback_;
  std::unique_ptr<VideoCapture> capture_;
};

}  // namespace testing_util
}  // namespace avbase

#endif  // CAPTURE_CAPTURE_TEST_UTIL_H_
