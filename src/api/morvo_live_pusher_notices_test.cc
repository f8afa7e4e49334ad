// What the host hears of a push, and what nginx on loopback records, when the server goes and
// comes back while the push is paused or just before it stops, when a second camera pusher
// starts and when a connect hangs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_test_util.h"
#include "api/morvo_repeating_timer.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "engine/pusher/decoded_recording.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/camera/camera_session.h"
#include "platform/video/pixel_buffer.h"
#include "rtmp/nginx_server_for_test.h"
#include "rtmp/publish_answer_server_for_test.h"

namespace {

using pusher_test::WaitFor;

// The host's notices of a push, in the order it hears them.
class PushNoticeLog : public MorvoLivePusherInfoDelegate,
                      public MorvoLivePusherNetworkDelegate,
                      public MorvoLivePusherErrorDelegate {
 public:
  void onPreviewStarted(MorvoLivePusher*) override { Add("previewStarted"); }
  void onFirstFramePreviewed(MorvoLivePusher*) override { Add("firstFramePreviewed"); }
  void onPushStarted(MorvoLivePusher*) override { Add("pushStarted"); }
  void onPushPaused(MorvoLivePusher*) override { Add("pushPaused"); }
  void onPushResumed(MorvoLivePusher*) override { Add("pushResumed"); }
  void onPushStoped(MorvoLivePusher*) override { Add("pushStoped"); }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError&) override { Add("connectFail"); }
  void onReconnectSuccess(MorvoLivePusher*) override { Add("reconnectSuccess"); }
  void onReconnectError(MorvoLivePusher*, const MorvoLivePushError&) override {
    Add("reconnectError");
  }
  void onSDKError(MorvoLivePusher*, const MorvoLivePushError& error) override {
    Add("sdkError");
    std::lock_guard<std::mutex> lock(mu_);
    sdk_error_ = error;
  }
  void onSystemError(MorvoLivePusher*, const MorvoLivePushError&) override { Add("systemError"); }

  int Count(const std::string& notice) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const std::string& heard : notices_) n += heard == notice ? 1 : 0;
    return n;
  }
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    notices_.clear();
  }
  MorvoLivePushError LastSdkError() {
    std::lock_guard<std::mutex> lock(mu_);
    return sdk_error_;
  }

 private:
  void Add(const char* notice) {
    std::lock_guard<std::mutex> lock(mu_);
    notices_.push_back(notice);
  }
  std::mutex mu_;
  std::vector<std::string> notices_;
  MorvoLivePushError sdk_error_;
};

// The reconnect-success countdowns of a pusher, each firing only when the test steps it.
class SteppedCountdowns {
 public:
  MorvoTimerFactory Factory() {
    return [this](int64_t, std::function<void()> fire) -> std::unique_ptr<MorvoRepeatingTimer> {
      return std::make_unique<Countdown>(this, std::move(fire));
    };
  }
  // Countdowns made so far: one per reconnection the pusher was told of.
  int Made() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }
  int Running() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(running_.size());
  }
  // Fires every running countdown `times` times, as its seconds would.
  void Step(int times) {
    for (int i = 0; i < times; ++i) {
      std::vector<std::function<void()>> fires;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [id, fire] : running_) fires.push_back(fire);
      }
      for (const auto& fire : fires) fire();
    }
  }

 private:
  class Countdown : public MorvoRepeatingTimer {
   public:
    Countdown(SteppedCountdowns* owner, std::function<void()> fire) : owner_(owner) {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      id_ = ++owner_->made_;
      owner_->running_[id_] = std::move(fire);
    }
    ~Countdown() override {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      owner_->running_.erase(id_);
    }

   private:
    SteppedCountdowns* const owner_;
    int id_ = 0;
  };

  std::mutex mu_;
  int made_ = 0;
  std::map<int, std::function<void()>> running_;
};

constexpr uint8_t kCameraLuma = 200;

double MeanLumaOf(const engine::testing_util::DecodedPicture& picture) {
  double sum = 0;
  for (uint8_t y : picture.y) sum += y;
  return picture.y.empty() ? 0 : sum / static_cast<double>(picture.y.size());
}

// Every camera picture a flat bright grey, told apart from the black pause image.
void PaintBrightCamera(platform::PixelBuffer* buffer) {
  for (int row = 0; row < buffer->Height(); ++row)
    std::memset(buffer->BaseAddress(0) + row * buffer->BytesPerRow(0), kCameraLuma,
                buffer->Width());
  for (int row = 0; row < buffer->PlaneHeight(1); ++row)
    std::memset(buffer->BaseAddress(1) + row * buffer->BytesPerRow(1), 128, buffer->BytesPerRow(1));
}

class PusherNoticesTest : public pusher_test::ProbedNginxPushTest {
 protected:
  void SetUp() override {
    ProbedNginxPushTest::SetUp();
    platform::CameraSession::SetPainterForTesting(&PaintBrightCamera);
  }
  void TearDown() override {
    platform::CameraSession::SetPainterForTesting(nullptr);
    ProbedNginxPushTest::TearDown();
  }

  // A camera pusher previewing on `view_` and pushing to the server, its countdowns stepped by
  // `countdowns_`, once the server has taken some video.
  void StartPush(const std::shared_ptr<MorvoLivePushConfig>& config) {
    pusher_ = MorvoLivePusherCore::initWithConfig(config);
    ASSERT_NE(pusher_, nullptr);
    pusher_->SetTimerFactoryForTesting(countdowns_.Factory());
    pusher_->setInfoDelegate(&log_);
    pusher_->setNetworkDelegate(&log_);
    pusher_->setErrorDelegate(&log_);
    view_.bounds = {0, 0, 368, 640};
    ASSERT_EQ(pusher_->startPreview(&view_), 0);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("previewStarted") == 1; }, 10));
    ASSERT_EQ(pusher_->startPushWithURL(Url()), 0);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("pushStarted") == 1; }, 10));
    ASSERT_TRUE(WaitFor([&] { return UploadedVideo() >= 10; }, 120));
  }
  uint64_t UploadedVideo() {
    MorvoLivePushStatsInfo* stats = pusher_->getLivePushStatusInfo();
    return stats ? stats->totalFramesOfUploadedVideo : 0;
  }
  // The server goes and comes back on its port; returns once the pusher has heard that the
  // push reconnected.
  void ServerAwayAndBack() {
    const int made = countdowns_.Made();
    std::string why;
    ASSERT_TRUE(server_.Restart(&why)) << why;
    ASSERT_TRUE(WaitFor([&] { return countdowns_.Made() > made; }, 60))
        << "no reconnection; status " << pusher_->getLiveStatus();
  }
  void Destroy() {
    if (pusher_) pusher_->destory();
    pusher_.reset();
  }

  PushNoticeLog log_;
  SteppedCountdowns countdowns_;
  MorvoView view_;
  std::unique_ptr<MorvoLivePusherCore> pusher_;
};

// A paused push stays paused through a reconnection, whether its server went and came back or
// the host asked for it: its state, and what it sends (its pause image, or nothing). The
// resume is taken and brings the camera's pictures back to the server.
TEST_F(PusherNoticesTest, APausedPushStaysPausedThroughAReconnectionAndResumes) {
  const struct {
    const char* name;
    bool pause_image;
    bool host_reconnects;  // else the server goes and comes back
  } cases[] = {
      {"server away and back, with a pause image", true, false},
      {"server away and back, without a pause image", false, false},
      {"the host's reconnect", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    if (c.pause_image) config->pauseImg = std::make_shared<MorvoImage>(MorvoImage::Blank(64, 64));
    StartPush(config);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pusher_->pause(), 0);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("pushPaused") == 1; }, 10));
    if (c.host_reconnects) {
      const int made = countdowns_.Made();
      ASSERT_EQ(pusher_->reconnectPushAsync(), 0);
      ASSERT_TRUE(WaitFor([&] { return countdowns_.Made() > made; }, 60))
          << "no reconnection; status " << pusher_->getLiveStatus();
    } else {
      ServerAwayAndBack();
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPaused);
    if (c.pause_image) {
      // The reconnected push sends its pause image.
      const uint64_t reconnected = UploadedVideo();
      ASSERT_TRUE(WaitFor([&] { return UploadedVideo() >= reconnected + 5; }, 120));
    }
    const uint64_t before_resume = UploadedVideo();
    ASSERT_EQ(pusher_->resume(), 0);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("pushResumed") == 1; }, 10));
    EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushing);
    ASSERT_TRUE(WaitFor([&] { return UploadedVideo() >= before_resume + 10; }, 120));
    ASSERT_EQ(pusher_->stopPush(), 0);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("pushStoped") == 1; }, 10));
    Destroy();
    server_.WaitForSessionsToEnd();

    // The recording is the reconnected publish's: the camera's pictures after the resume,
    // with the pause image before them when there is one.
    const engine::testing_util::DecodedRecording recording =
        engine::testing_util::DecodeRecording(server_.recording());
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    ASSERT_FALSE(recording.pictures.empty());
    int dark = 0, bright = 0;
    for (const auto& picture : recording.pictures) {
      const double luma = MeanLumaOf(picture);
      dark += luma < 60 ? 1 : 0;
      bright += luma > 150 ? 1 : 0;
    }
    EXPECT_GT(MeanLumaOf(recording.pictures.back()), 150);
    EXPECT_GE(bright, 5);
    if (c.pause_image) {
      EXPECT_GE(dark, 3);
    }
    log_.Clear();
  }
}

// A stop soon after a reconnection ends the reconnection's notice, as a teardown does: nothing
// about the push reaches the host after its onPushStoped.
TEST_F(PusherNoticesTest, AStopSoonAfterAReconnectionEndsItsNotice) {
  StartPush(std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P));
  if (HasFatalFailure()) return;
  ServerAwayAndBack();
  if (HasFatalFailure()) return;
  EXPECT_EQ(countdowns_.Running(), 1);
  ASSERT_EQ(pusher_->stopPush(), 0);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("pushStoped") == 1; }, 10));
  EXPECT_EQ(countdowns_.Running(), 0);
  countdowns_.Step(6);  // the notice's five seconds, had it gone on
  EXPECT_EQ(log_.Count("reconnectSuccess"), 0);
  EXPECT_EQ(log_.Notices().back(), "pushStoped");
  Destroy();
}

// The process has one camera, held by the pusher previewing with it: a second camera pusher is
// told so (its preview fails with the camera's error), a push it starts reports no push, and
// the first pushes on. Once the first has gone, the camera is free for the next.
TEST_F(PusherNoticesTest, ASecondCameraPusherIsToldTheCameraIsTaken) {
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  StartPush(config);
  if (HasFatalFailure()) return;

  PushNoticeLog second_log;
  MorvoView second_view;
  second_view.bounds = {0, 0, 368, 640};
  std::unique_ptr<MorvoLivePusherCore> second = MorvoLivePusherCore::initWithConfig(
      std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P));
  ASSERT_NE(second, nullptr);
  second->setInfoDelegate(&second_log);
  second->setNetworkDelegate(&second_log);
  second->setErrorDelegate(&second_log);
  EXPECT_NE(second->startPreview(&second_view), 0);
  ASSERT_TRUE(WaitFor([&] { return second_log.Count("sdkError") == 1; }, 10));
  EXPECT_EQ(second_log.LastSdkError().errorCode, 0x10005003);
  EXPECT_EQ(second_log.LastSdkError().errorDescription, "capture camera open failed.");
  EXPECT_NE(second->startPushWithURL(Url()), 0);
  EXPECT_FALSE(second->isPushing());
  second->destory();
  EXPECT_EQ(second_log.Count("pushStarted"), 0);
  EXPECT_EQ(second_log.Count("previewStarted"), 0);
  EXPECT_EQ(second_log.Count("firstFramePreviewed"), 0);

  // The first still has the camera's pictures, and they still reach the server.
  const uint64_t uploaded = UploadedVideo();
  EXPECT_TRUE(WaitFor([&] { return UploadedVideo() >= uploaded + 10; }, 120));
  Destroy();

  PushNoticeLog next_log;
  std::unique_ptr<MorvoLivePusherCore> next = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(next, nullptr);
  next->setInfoDelegate(&next_log);
  EXPECT_EQ(next->startPreview(&second_view), 0);
  EXPECT_TRUE(WaitFor([&] { return next_log.Count("firstFramePreviewed") == 1; }, 20));
  next->destory();
}

// The first picture drawn is told at once, also while the engine is busy with a connect that
// hangs. A stop while that start is under way is refused and the start goes on; destory ends
// it at once.
TEST_F(PusherNoticesTest, TheFirstPreviewedFrameIsToldWhileAConnectHangs) {
#if defined(MORVO_WITH_TSAN)
  GTEST_SKIP() << "the software render may not draw a picture within the connect's 10 s under "
                  "ThreadSanitizer";
#endif
  int port = 0;
  const int silent = rtmp_test::ListenOnLoopback(&port);  // never accepts: no answer comes
  ASSERT_GE(silent, 0);
  pusher_ = MorvoLivePusherCore::initWithConfig(
      std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P));
  ASSERT_NE(pusher_, nullptr);
  pusher_->setInfoDelegate(&log_);
  pusher_->setNetworkDelegate(&log_);
  view_.bounds = {0, 0, 368, 640};
  ASSERT_EQ(pusher_->startPreviewAsync(&view_), 0);
  ASSERT_EQ(pusher_->startPushWithURLAsync("rtmp://127.0.0.1:" + std::to_string(port) + "/live/a"),
            0);
  ASSERT_TRUE(WaitFor(
      [&] { return log_.Count("firstFramePreviewed") == 1 || log_.Count("connectFail") > 0; }, 60));
  EXPECT_EQ(log_.Count("firstFramePreviewed"), 1);
  EXPECT_EQ(log_.Count("connectFail"), 0);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushStarting);
  EXPECT_EQ(pusher_->stopPush(), -4);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushStarting);
  Destroy();
  close(silent);
}

}  // namespace
