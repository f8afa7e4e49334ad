#include "platform/camera/camera_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/camera/camera_device.h"
#include "platform/camera/y4m_reader.h"
#include "platform/video/pixel_buffer.h"
#include "testing/scoped_process_state.h"

namespace platform {
namespace {

std::shared_ptr<CameraDevice> SmallCamera(int width, int height, double fps) {
  return std::make_shared<CameraDevice>(
      "small", "Small", CameraPosition::kBack,
      std::vector<CameraFormat>{{width, height, kCameraPixelFormat420f, 2, {{fps, fps}}}},
      CameraDevice::Capabilities());
}

// The frame number drawn in the top row of 8x8 blocks.
int ReadFrameNumber(PixelBuffer* buffer) {
  buffer->Lock(kPixelBufferLockReadOnly);
  int number = 0;
  for (int bit = 0; bit < 16; ++bit)
    number = number * 2 + (buffer->BaseAddress(0)[bit * 8 + 3] > 128);
  buffer->Unlock(kPixelBufferLockReadOnly);
  return number;
}

TEST(CameraSessionTest, ProducerDeliversNumberedPaddedFramesWhileRunning) {
  auto device = SmallCamera(200, 120, 100);
  CameraSession session;
  ASSERT_TRUE(session.AddInput(device));
  EXPECT_FALSE(session.CanAddInput(device));
  session.SetVideoOrientation(3);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> numbers;
  size_t stride = 0;
  ASSERT_TRUE(session.AddVideoOutput([&](PixelBuffer* buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.push_back(ReadFrameNumber(buffer));
    stride = buffer->BytesPerRow(0);
    EXPECT_EQ(200, buffer->Width());
    EXPECT_EQ(120, buffer->Height());
    cv.notify_all();
  }));
  std::vector<CameraSessionEvent> events;
  session.AddObserver([&](const CameraSessionNotification& n) { events.push_back(n.event); });
  session.StartRunning();
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return numbers.size() >= 3; });
  }
  session.StopRunning();
  EXPECT_FALSE(session.IsRunning());
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(static_cast<int>(i), numbers[i]);
  EXPECT_EQ(256u, stride);  // rows padded: stride differs from the width
  EXPECT_EQ((std::vector<CameraSessionEvent>{CameraSessionEvent::kDidStartRunning,
                                             CameraSessionEvent::kDidStopRunning}),
            events);
}

TEST(CameraSessionTest, PortraitOrientationDeliversTheFormatUpright) {
  morvo_testing::ScopedProcessStateForTest process_state;
  CameraSession::SetManualFramesForTesting(true);
  CameraSession session;
  session.AddInput(SmallCamera(64, 48, 30));
  int width = 0;
  session.AddVideoOutput([&](PixelBuffer* buffer) { width = buffer->Width(); });
  EXPECT_FALSE(session.ProduceFrameForTesting());  // not running
  session.StartRunning();
  ASSERT_TRUE(session.ProduceFrameForTesting());
  EXPECT_EQ(48, width);
  session.StopRunning();
}

TEST(CameraSessionTest, PlaysTheY4mFileInALoop) {
  char path[] = "/tmp/camera_session_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* file = fdopen(fd, "wb");
  std::fputs("YUV4MPEG2 W8 H6 F30:1 C420jpeg\n", file);
  for (int frame = 0; frame < 2; ++frame) {
    std::fputs("FRAME\n", file);
    for (int i = 0; i < 8 * 6 + 2 * 4 * 3; ++i) std::fputc(frame ? 200 : 50, file);
  }
  std::fclose(file);
  setenv("MORVO_CAMERA_FILE", path, 1);
  morvo_testing::ScopedProcessStateForTest process_state;
  CameraSession::SetManualFramesForTesting(true);
  {
    CameraSession session;
    session.AddInput(SmallCamera(8, 6, 30));
    session.SetVideoOrientation(3);
    std::vector<int> lumas;
    session.AddVideoOutput([&](PixelBuffer* buffer) {
      buffer->Lock(kPixelBufferLockReadOnly);
      lumas.push_back(buffer->BaseAddress(0)[buffer->BytesPerRow(0) * 5 + 7]);
      buffer->Unlock(kPixelBufferLockReadOnly);
    });
    session.StartRunning();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.ProduceFrameForTesting());
    EXPECT_EQ((std::vector<int>{50, 200, 50}), lumas);
    session.StopRunning();
  }
  unsetenv("MORVO_CAMERA_FILE");
  std::remove(path);
}

// File frames keep the file's size whatever the camera's (the render scales once), in buffers
// from a pool (which keeps a reference of its own to each).
TEST(CameraSessionTest, FileFramesComeAtTheFilesSizeFromAPool) {
  char path[] = "/tmp/camera_session_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* file = fdopen(fd, "wb");
  std::fputs("YUV4MPEG2 W8 H6 F30:1 C420jpeg\n", file);
  std::fputs("FRAME\n", file);
  for (int i = 0; i < 8 * 6 + 2 * 4 * 3; ++i) std::fputc(90, file);
  std::fclose(file);
  setenv("MORVO_CAMERA_FILE", path, 1);
  morvo_testing::ScopedProcessStateForTest process_state;
  CameraSession::SetManualFramesForTesting(true);
  {
    CameraSession session;
    session.AddInput(SmallCamera(64, 48, 30));
    session.SetVideoOrientation(1);
    std::vector<std::pair<int, int>> sizes;
    int pooled = 0;
    session.AddVideoOutput([&](PixelBuffer* buffer) {
      sizes.emplace_back(buffer->Width(), buffer->Height());
      pooled += buffer->RetainCount() > 1 ? 1 : 0;
    });
    session.StartRunning();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.ProduceFrameForTesting());
    EXPECT_EQ((std::vector<std::pair<int, int>>(3, {8, 6})), sizes);
    EXPECT_EQ(3, pooled);
    session.StopRunning();
  }
  unsetenv("MORVO_CAMERA_FILE");
  std::remove(path);
}

TEST(Y4mReaderTest, HeaderParsing) {
  struct Case {
    const char* line;
    bool ok;
    int w, h;
  };
  const Case kCases[] = {
      {"YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420jpeg", true, 640, 480},
      {"YUV4MPEG2 W3 H5", true, 3, 5},
      {"YUV4MPEG2 W640", false, 0, 0},
      {"YUV4MPEG2 W640 H480 C444", false, 0, 0},
      {"YUV4MPEG2 W640 H480 C420p10", false, 0, 0},
      {"YUV4MPEG2 W0 H480", false, 0, 0},
      {"YUV4MPEG2 W99999 H480", false, 0, 0},
      {"YUV4MPEG2 W6x0 H480", false, 0, 0},
      {"YUV4MPEG W640 H480", false, 0, 0},
  };
  for (const Case& c : kCases) {
    int w = 0;
    int h = 0;
    EXPECT_EQ(c.ok, ParseY4mHeader(c.line, &w, &h)) << c.line;
    EXPECT_EQ(c.w, w) << c.line;
    EXPECT_EQ(c.h, h) << c.line;
  }
}

TEST(CameraDeviceTest, SettingsNeedTheConfigurationLock) {
  auto device = VideoDevices().front();
  EXPECT_FALSE(device->SetZoomFactor(2));
  ASSERT_TRUE(device->LockForConfiguration());
  EXPECT_FALSE(device->LockForConfiguration());
  EXPECT_TRUE(device->SetZoomFactor(2));
  EXPECT_FALSE(device->SetZoomFactor(17));
  EXPECT_FALSE(device->SetExposureTargetBias(2.5f));
  device->UnlockForConfiguration();
  device->SetLockFailure(true);
  EXPECT_FALSE(device->LockForConfiguration());
  device->SetLockFailure(false);
  ResetVideoDevicesForTesting();
}

TEST(CameraDeviceTest, HotPlugPostsOncePerChange) {
  morvo_testing::ScopedProcessStateForTest state;
  std::vector<std::string> seen;
  const int64_t on = AddDeviceConnectionObserver(
      DeviceConnectionEvent::kConnected,
      [&](const std::shared_ptr<CameraDevice>& d) { seen.push_back("+" + d->unique_id()); });
  const int64_t off = AddDeviceConnectionObserver(
      DeviceConnectionEvent::kDisconnected,
      [&](const std::shared_ptr<CameraDevice>& d) { seen.push_back("-" + d->unique_id()); });
  auto extra = SmallCamera(64, 48, 30);
  EXPECT_TRUE(AttachVideoDeviceForTesting(extra));
  EXPECT_FALSE(AttachVideoDeviceForTesting(extra));  // already there
  EXPECT_EQ(extra, VideoDeviceWithUniqueId("small"));
  EXPECT_EQ(3u, VideoDevices().size());
  EXPECT_TRUE(DetachVideoDeviceForTesting("linux-camera-back"));
  EXPECT_FALSE(DetachVideoDeviceForTesting("linux-camera-back"));
  EXPECT_EQ("linux-camera-front", DefaultVideoDevice()->unique_id());
  RemoveDeviceConnectionObserver(on);
  RemoveDeviceConnectionObserver(off);
  EXPECT_TRUE(DetachVideoDeviceForTesting("small"));
  EXPECT_EQ((std::vector<std::string>{"+small", "-linux-camera-back"}), seen);
}

TEST(CameraSessionTest, PresetsApplyAtCommitAndSizeFramesWithoutAFormat) {
  auto bare =
      std::make_shared<CameraDevice>("bare", "Bare", CameraPosition::kBack,
                                     std::vector<CameraFormat>{}, CameraDevice::Capabilities());
  CameraSession::SetManualFramesForTesting(true);
  CameraSession session;
  std::vector<std::pair<int, int>> sizes;
  ASSERT_TRUE(session.AddInput(bare));
  ASSERT_TRUE(
      session.AddVideoOutput([&](PixelBuffer* b) { sizes.emplace_back(b->Width(), b->Height()); }));
  session.SetVideoOrientation(3);  // landscape: the preset as named
  session.StartRunning();
  EXPECT_FALSE(session.ProduceFrameForTesting());  // no format, no preset
  EXPECT_FALSE(session.CanSetSessionPreset("1920x1080"));
  EXPECT_FALSE(session.SetSessionPreset("1920x1080"));
  session.BeginConfiguration();
  ASSERT_TRUE(session.SetSessionPreset(kSessionPreset352x288));
  EXPECT_EQ("", session.SessionPreset());  // not before the commit
  session.CommitConfiguration();
  EXPECT_EQ(kSessionPreset352x288, session.SessionPreset());
  ASSERT_TRUE(session.ProduceFrameForTesting());
  ASSERT_TRUE(session.SetSessionPreset(kSessionPreset1280x720));
  ASSERT_TRUE(session.ProduceFrameForTesting());
  session.StopRunning();
  CameraSession::SetManualFramesForTesting(false);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{352, 288}, {1280, 720}}), sizes);
}

}  // namespace
}  // namespace platform
