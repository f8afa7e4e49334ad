// A push from the public pusher to nginx with its RTMP module on loopback: create, preview,
// push, stop, destroy; ffprobe reads what the server recorded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_test_util.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "engine/pusher/decoded_recording.h"
#include "engine/pusher/native_live_pusher.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/audio/audio_io.h"
#include "platform/audio/audio_unit.h"
#include "platform/camera/camera_session.h"
#include "platform/gl/gl_work.h"
#include "platform/video/pixel_buffer.h"
#include "render/png_test_util.h"
#include "rtmp/nginx_server_for_test.h"
#include "rtmp/publish_answer_server_for_test.h"
#include "testing/reconstruction_recorder/reconstruction_recorder.h"
#include "testing/test_http_server.h"

namespace {

using pusher_test::WaitFor;

// Counts the events it hears, and any call that arrives once the pusher is destroyed.
class CountingDelegate : public MorvoLivePusherInfoDelegate,
                         public MorvoLivePusherNetworkDelegate,
                         public MorvoLivePusherErrorDelegate {
 public:
  void onPreviewStarted(MorvoLivePusher*) override { Hear(&previews); }
  void onPreviewStoped(MorvoLivePusher*) override { Hear(&preview_stops); }
  void onPushStarted(MorvoLivePusher*) override { Hear(&pushes); }
  void onPushStoped(MorvoLivePusher*) override { Hear(&stops); }
  void onPushStatistics(MorvoLivePusher*, MorvoLivePushStatsInfo*) override { Hear(&stats); }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError&) override { Hear(&failures); }
  void onSDKError(MorvoLivePusher*, const MorvoLivePushError&) override { Hear(&failures); }
  void onSystemError(MorvoLivePusher*, const MorvoLivePushError&) override { Hear(&failures); }

  std::atomic<int> previews{0}, preview_stops{0}, pushes{0}, stops{0}, stats{0}, failures{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};

 private:
  void Hear(std::atomic<int>* counter) {
    ++*counter;
    if (destroyed) ++late;
  }
};

// Flashes for the camera and beeps for the microphone, each pair starting at one instant of
// the capture clock: the camera's first white picture starts a flash, and the microphone's
// samples captured from that instant on sound. Each picture carries its number; the paint
// time of every white one is kept.
class FlashesAndBeeps {
 public:
  static constexpr int64_t kLengthUs = 500000;  // seen in a few pictures at a low rate

  FlashesAndBeeps(int64_t period_us, int count) : period_us_(period_us), left_(count) {}

  // The first flash comes `delay_us` from now.
  void Begin(int64_t delay_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_us_ = rtc::WallClockMicros() + delay_us;
  }

  void Paint(platform::PixelBuffer* buffer) {
    const int64_t now = rtc::WallClockMicros();
    bool white = false;
    int64_t number;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!starts_.empty() && now < starts_.back() + kLengthUs) {
        white = true;
      } else if (left_ > 0 && now >= next_us_) {
        starts_.push_back(now);
        next_us_ = now + period_us_;
        --left_;
        white = true;
      }
      number = ++pictures_;
      if (white) painted_[number] = now;
    }
    const uint8_t luma = white ? 235 : 16;
    for (int row = 0; row < buffer->Height(); ++row)
      std::memset(buffer->BaseAddress(0) + row * buffer->BytesPerRow(0), luma, buffer->Width());
    for (int row = 0; row < buffer->PlaneHeight(1); ++row)
      std::memset(buffer->BaseAddress(1) + row * buffer->BytesPerRow(1), 128,
                  buffer->BytesPerRow(1));
    engine::testing_util::MarkPicture(buffer->BaseAddress(0), buffer->BytesPerRow(0),
                                      buffer->Width(), buffer->Height(), number);
  }

  bool Loud(int64_t capture_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int64_t start : starts_) {
      if (capture_us >= start && capture_us < start + kLengthUs) return true;
    }
    return false;
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_ == 0 && rtc::WallClockMicros() > starts_.back() + 2 * kLengthUs;
  }
  std::vector<int64_t> Starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  // When picture `number` was painted white; -1 when it was not.
  int64_t PaintedAt(int64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = painted_.find(number);
    return it == painted_.end() ? -1 : it->second;
  }

 private:
  std::mutex mutex_;
  int64_t next_us_ = INT64_MAX;
  const int64_t period_us_;
  int left_;
  int64_t pictures_ = 0;
  std::vector<int64_t> starts_;
  std::map<int64_t, int64_t> painted_;
};

// The virtual microphone's samples, sounding where their capture times fall in a beep.
class BeepSource : public platform::AudioSource {
 public:
  explicit BeepSource(FlashesAndBeeps* pairs) : pairs_(pairs) {}
  void Read(int16_t* dst, size_t frames, int channels, int rate) override {
    ReadAt(dst, frames, channels, rate, 0);
  }
  void ReadAt(int16_t* dst, size_t frames, int channels, int rate, uint64_t host_ns) override {
    // The block's first sample on the system clock; without a host time, the block is taken
    // as recorded over the period up to now.
    const int64_t steady_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
    const int64_t first =
        host_ns != 0 ? rtc::WallClockMicros() - (steady_us - static_cast<int64_t>(host_ns / 1000))
                     : rtc::WallClockMicros() - static_cast<int64_t>(frames) * 1000000 / rate;
    for (size_t i = 0; i < frames; ++i) {
      const int64_t t = first + static_cast<int64_t>(i) * 1000000 / rate;
      phase_ += 2 * M_PI * 1000.0 / rate;
      const int16_t v = pairs_->Loud(t) ? static_cast<int16_t>(16000 * std::sin(phase_)) : 0;
      for (int c = 0; c < channels; ++c) dst[i * channels + c] = v;
    }
  }

 private:
  FlashesAndBeeps* const pairs_;
  double phase_ = 0;
};

class PusherNginxTest : public pusher_test::ProbedNginxPushTest {
 protected:
  // Preview on `view`, then push to the server's test stream until the delegate hears of it.
  void StartPush(MorvoLivePusherCore* pusher, MorvoView* view, CountingDelegate* delegate) {
    pusher->setInfoDelegate(delegate);
    pusher->setErrorDelegate(delegate);
    ASSERT_EQ(pusher->startPreview(view), 0);
    ASSERT_TRUE(WaitFor([&] { return delegate->previews == 1; }, 10));
    ASSERT_EQ(pusher->startPushWithURL(Url()), 0);
    ASSERT_TRUE(WaitFor([&] { return delegate->pushes == 1 || delegate->failures > 0; }, 10));
    ASSERT_EQ(delegate->failures, 0);
  }
  // An audio-only push (no camera, no preview) to `url`, until the delegate hears of it.
  void StartAudioOnlyPush(const std::string& url, CountingDelegate* delegate,
                          std::unique_ptr<MorvoLivePusherCore>* pusher) {
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    config->audioOnly = true;
    *pusher = MorvoLivePusherCore::initWithConfig(config);
    ASSERT_NE(*pusher, nullptr);
    (*pusher)->setInfoDelegate(delegate);
    (*pusher)->setErrorDelegate(delegate);
    ASSERT_EQ((*pusher)->startPushWithURL(url), 0);
    ASSERT_TRUE(WaitFor([&] { return delegate->pushes == 1 || delegate->failures > 0; }, 10));
    ASSERT_EQ(delegate->failures, 0);
  }
};

TEST_F(PusherNginxTest, PushesCameraAndMicrophoneAtTheConfiguredSize) {
  // The host's view and delegate outlive the pusher, which detaches its display view from the
  // view on teardown, even when an assertion ends the test early.
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  pusher->setInfoDelegate(&delegate);
  pusher->setNetworkDelegate(&delegate);
  pusher->setErrorDelegate(&delegate);

  ASSERT_EQ(pusher->startPreview(&view), 0);
  ASSERT_EQ(view.subviews.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return delegate.previews == 1; }, 10));
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusPreviewing);

  const std::string url = Url();
  ASSERT_EQ(pusher->startPushWithURL(url), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.pushes == 1 || delegate.failures > 0; }, 10));
  ASSERT_EQ(delegate.failures, 0);
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusPushing);
  EXPECT_TRUE(pusher->isPushing());
  // Two seconds of video reach the server (a generous cap: under ThreadSanitizer on two busy
  // cores the software render runs far below the frame rate).
  ASSERT_TRUE(WaitFor(
      [&] {
        MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo();
        return stats && stats->totalFramesOfUploadedVideo >= static_cast<uint64_t>(2 * config->fps);
      },
      120));
  EXPECT_EQ(pusher->getLivePushStatusInfo()->publishType, 1);

  ASSERT_EQ(pusher->stopPush(), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusPreviewing);
  pusher->destory();
  delegate.destroyed = true;
  EXPECT_TRUE(view.subviews.empty());
  pusher->destory();
  pusher.reset();
  EXPECT_EQ(delegate.late, 0);

  server_.WaitForSessionsToEnd();
  const std::string streams = rtmp_test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
      server_.recording() + "'");
  EXPECT_NE(streams.find("h264,368,640"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
}

TEST_F(PusherNginxTest, ASecondStartWhilePushingIsRefusedAndThePushStillStops) {
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  StartPush(pusher.get(), &view, &delegate);
  if (HasFatalFailure()) return;
  const std::string url = Url();
  EXPECT_EQ(pusher->startPushWithURL(url), -5);
  EXPECT_EQ(pusher->startPushWithURLAsync(url), -5);
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusPushing);
  ASSERT_EQ(pusher->stopPush(), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusPreviewing);
  EXPECT_EQ(delegate.pushes, 1);
  pusher->destory();
}

TEST_F(PusherNginxTest, AStartWhoseEncoderFailsIsANegativeResultAndNoStart) {
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  config->audioSampleRate = 12345;  // captured and processed, but no AAC sample rate
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  pusher->setInfoDelegate(&delegate);
  pusher->setErrorDelegate(&delegate);
  pusher->setNetworkDelegate(&delegate);
  ASSERT_EQ(pusher->startPreview(&view), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.previews == 1; }, 10));
  const std::string url = Url();
  EXPECT_EQ(pusher->startPushWithURL(url), -1);
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusPreviewing);
  EXPECT_FALSE(pusher->isPushing());
  // The events of the start reach the delegate before those of a later engine call.
  ASSERT_EQ(pusher->stopPreview(), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.preview_stops == 1; }, 10));
  EXPECT_EQ(delegate.pushes, 0);
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusInitialized);
  pusher->destory();
}

// An audio-only push has neither camera nor render to pause: its pause is the sound's, and
// the push goes on to Paused, back to Pushing and stops, instead of pausing for good.
TEST_F(PusherNginxTest, AnAudioOnlyPushPausesResumesAndStops) {
  CountingDelegate delegate;
  std::unique_ptr<MorvoLivePusherCore> pusher;
  StartAudioOnlyPush(Url(), &delegate, &pusher);
  if (HasFatalFailure()) return;
  const struct {
    int32_t (MorvoLivePusherCore::*call)();
    int64_t settled;
  } kSteps[] = {{&MorvoLivePusherCore::pause, MorvoLivePushStatusPaused},
                {&MorvoLivePusherCore::resume, MorvoLivePushStatusPushing}};
  for (const auto& step : kSteps) {
    ASSERT_EQ((pusher.get()->*step.call)(), 0);
    EXPECT_TRUE(WaitFor([&] { return pusher->getLiveStatus() == step.settled; }, 10))
        << pusher->getLiveStatus();
  }
  ASSERT_EQ(pusher->stopPush(), 0);
  EXPECT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  pusher->destory();
}

// A pusher's mode is the one it was made in: a host that sets livePushMode on its
// configuration during a basic push changes neither the answer of checkLiveInteractiveMode nor
// the teardown, which still stops the push and closes the connection.
TEST_F(PusherNginxTest, AModeSetInTheConfigurationLaterLeavesTheTeardownAsMade) {
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  config->audioOnly = true;
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  pusher->setInfoDelegate(&delegate);
  pusher->setErrorDelegate(&delegate);
  ASSERT_EQ(pusher->startPushWithURL(Url()), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.pushes == 1 || delegate.failures > 0; }, 10));
  ASSERT_EQ(delegate.failures, 0);
  config->livePushMode = MorvoLivePushInteractiveMode;
  EXPECT_FALSE(pusher->checkLiveInteractiveMode());
  pusher->destory();
  EXPECT_FALSE(pusher->isPushing());
  EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusIdle);
  EXPECT_TRUE(server_.WaitForSessionsToEnd());
}

// The scheme is read without case at every step, as the RTMP client reads it: the server
// takes the publish.
TEST_F(PusherNginxTest, AnUpperCaseSchemePushes) {
  CountingDelegate delegate;
  std::string url = Url();
  ASSERT_EQ(url.compare(0, 4, "rtmp"), 0);
  url.replace(0, 4, "RTMP");
  std::unique_ptr<MorvoLivePusherCore> pusher;
  StartAudioOnlyPush(url, &delegate, &pusher);
  if (HasFatalFailure()) return;
  ASSERT_EQ(pusher->stopPush(), 0);
  EXPECT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  pusher->destory();
}

// H.265 is the hardware encoder's: the software encoder asked for it codes H.264, which is
// what the transport sends.
TEST_F(PusherNginxTest, TheSoftwareEncoderAskedForH265PushesH264) {
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution180P);
  config->videoEncoderMode = MorvoLivePushVideoEncoderModeSoft;
  config->videoHardEncoderCodec = MorvoLivePushVideoEncoderCodecH265;
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  StartPush(pusher.get(), &view, &delegate);
  ASSERT_TRUE(WaitFor(
      [&] {
        MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo();
        return stats && stats->totalFramesOfUploadedVideo >= static_cast<uint64_t>(config->fps);
      },
      120));
  ASSERT_EQ(pusher->stopPush(), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  pusher->destory();
  server_.WaitForSessionsToEnd();
  const std::string streams = rtmp_test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + server_.recording() +
      "'");
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
}

TEST_F(PusherNginxTest, AWatermarkPlacedWhilePushingShowsAtItsPlaceInTheRecording) {
#if defined(MORVO_WITH_TSAN)
  GTEST_SKIP() << "the software render runs far below the frame rate under ThreadSanitizer";
#endif
  // An orange 64x48 PNG at (0.25, 0.25), width 0.5 of a 368x640 push: height
  // 0.5 x 48/64 x 368/640 = 0.215625, that is [92, 276) x [160, 298).
  const engine::testing_util::Rgb kOrange{230, 120, 20};
  const std::string mark = dir_ + "/mark.png";
  ASSERT_TRUE(avcore::WriteSolidPng(mark, 64, 48, 230, 120, 20));
  constexpr int kX0 = 92, kY0 = 160, kX1 = 276, kY1 = 298;
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  StartPush(pusher.get(), &view, &delegate);
  if (HasFatalFailure()) return;
  auto uploaded = [&] {
    MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo();
    return stats ? stats->totalFramesOfUploadedVideo : 0;
  };
  ASSERT_TRUE(WaitFor([&] { return uploaded() >= 10; }, 60));
  ASSERT_EQ(pusher->addWatermarkWithPath(mark, 0.25, 0.25, 0.5), 0);
  const uint64_t at_mark = uploaded();
  ASSERT_TRUE(WaitFor([&] { return uploaded() >= at_mark + 20; }, 60));
  ASSERT_EQ(pusher->stopPush(), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  pusher->destory();
  pusher.reset();
  server_.WaitForSessionsToEnd();

  const engine::testing_util::DecodedRecording rec =
      engine::testing_util::DecodeRecording(server_.recording());
  ASSERT_EQ(rec.error, "");
  ASSERT_GE(rec.pictures.size(), 30u);
  // Inside the watermark, away from its edges; and the bands beside and above it, which stay
  // picture.
  auto orange = [&](const engine::testing_util::DecodedPicture& p, int x0, int y0, int x1, int y1) {
    const engine::testing_util::Rgb c = engine::testing_util::MeanRgb(p, x0, y0, x1, y1);
    return std::abs(c.r - kOrange.r) < 24 && std::abs(c.g - kOrange.g) < 24 &&
           std::abs(c.b - kOrange.b) < 24;
  };
  EXPECT_FALSE(orange(rec.pictures.front(), kX0 + 8, kY0 + 8, kX1 - 8, kY1 - 8));
  const engine::testing_util::DecodedPicture& last = rec.pictures.back();
  ASSERT_EQ(last.width, 368);
  ASSERT_EQ(last.height, 640);
  EXPECT_TRUE(orange(last, kX0 + 8, kY0 + 8, kX1 - 8, kY1 - 8));
  EXPECT_FALSE(orange(last, kX1 + 8, kY0 + 8, 368, kY1 - 8));
  EXPECT_FALSE(orange(last, kX0 + 8, kY0 - 40, kX1 - 8, kY0 - 8));
}

// A host filter that hands the picture back as it is: with it the graph draws every frame.
class PassThroughFilter : public MorvoLivePusherCustomFilterDelegate {};

// A still camera picture in the NV12 buffer: a luma ramp with bands, smooth chroma.
void PaintStill(platform::PixelBuffer* buffer) {
  const int w = buffer->Width(), h = buffer->Height();
  uint8_t* y = buffer->BaseAddress(0);
  uint8_t* uv = buffer->BaseAddress(1);
  const size_t y_row = buffer->BytesPerRow(0), uv_row = buffer->BytesPerRow(1);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      y[row * y_row + col] = static_cast<uint8_t>(40 + col * 120 / w + (row / 80 % 2) * 50);
    }
  }
  for (int row = 0; row < (h + 1) / 2; ++row) {
    for (int col = 0; col < (w + 1) / 2; ++col) {
      uv[row * uv_row + 2 * col] = static_cast<uint8_t>(100 + row * 112 / h);
      uv[row * uv_row + 2 * col + 1] = static_cast<uint8_t>(150 - col * 80 / w);
    }
  }
}

// The same camera picture pushed straight from the camera's buffers and drawn by the graph
// (for a host filter, then for a watermark), each turned on and off while pushing: the graph
// draws only while one of them is on, the decoded pictures of the two roads are the same
// within 2 per sample, the watermark shows only while it is on, and no switch costs a key
// frame or a gap.
TEST_F(PusherNginxTest, CameraBuffersPushedStraightOrDrawnGiveTheSamePictures) {
#if defined(MORVO_WITH_TSAN)
  GTEST_SKIP() << "the software render runs far below the frame rate under ThreadSanitizer";
#endif
  platform::CameraSession::SetPainterForTesting(&PaintStill);
  struct Restore {
    ~Restore() { platform::CameraSession::SetPainterForTesting(nullptr); }
  } restore;
  const std::string mark = dir_ + "/mark.png";
  ASSERT_TRUE(avcore::WriteSolidPng(mark, 64, 48, 230, 120, 20));
  // At (0.25, 0.25), width 0.5 of a 368x640 push: [92, 276) x [160, 298).
  constexpr int kX0 = 92, kY0 = 160, kX1 = 276, kY1 = 298;
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  config->videoEncodeGop = 600;  // a key frame in the recording would come from a switch
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  StartPush(pusher.get(), &view, &delegate);
  if (HasFatalFailure()) return;
  auto uploaded = [&]() -> uint64_t {
    MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo();
    return stats ? stats->totalFramesOfUploadedVideo : 0;
  };
  PassThroughFilter filter;
  // Each phase: a change, then frames pushed; the GL draws made meanwhile.
  const struct {
    const char* name;
    std::function<void()> change;
    bool drawn;
  } kPhases[] = {
      {"straight", [] {}, false},
      {"filter on", [&] { pusher->setCustomFilterDelegate(&filter); }, true},
      {"filter off", [&] { pusher->setCustomFilterDelegate(nullptr); }, false},
      {"watermark on", [&] { ASSERT_EQ(pusher->addWatermarkWithPath(mark, 0.25, 0.25, 0.5), 0); },
       true},
      {"watermark off", [&] { pusher->setWatermarkVisible(false); }, false},
  };
  constexpr uint64_t kPhaseFrames = 15;
  std::vector<uint64_t> ends;  // uploaded frames at each phase's end
  std::vector<int64_t> phase_draws;
  for (const auto& phase : kPhases) {
    SCOPED_TRACE(phase.name);
    phase.change();
    // The change takes effect from the next frame; the frames in flight are left out.
    const uint64_t start = uploaded() + 3;
    ASSERT_TRUE(WaitFor([&] { return uploaded() >= start; }, 60));
    const int64_t draws = platform::GlWork().draws;
    ASSERT_TRUE(WaitFor([&] { return uploaded() >= start + kPhaseFrames; }, 60));
    phase_draws.push_back(platform::GlWork().draws - draws);
    ends.push_back(uploaded());
  }
  // Straight, GL draws at most what a preview takes (the pusher's preview may be looked at);
  // the graph draws more for every frame: a watermark costs the camera picture's draw and its
  // own, so the margin over a straight phase is about one draw a frame, of which the window
  // (counted by uploaded frames, some of them in flight) may miss a few.
  for (size_t i = 0; i < phase_draws.size(); ++i) {
    SCOPED_TRACE(kPhases[i].name);
    if (kPhases[i].drawn) {
      EXPECT_GE(phase_draws[i], std::max(phase_draws[i - 1], phase_draws[i + 1]) +
                                    static_cast<int64_t>(kPhaseFrames / 2));
    } else {
      EXPECT_LE(phase_draws[i], static_cast<int64_t>(2 * kPhaseFrames + 2));
    }
  }
  ASSERT_EQ(pusher->stopPush(), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  pusher->destory();
  pusher.reset();
  server_.WaitForSessionsToEnd();

  const engine::testing_util::DecodedRecording rec =
      engine::testing_util::DecodeRecording(server_.recording());
  ASSERT_EQ(rec.error, "");
  ASSERT_EQ(rec.damaged_pictures, 0);
  ASSERT_GE(rec.pictures.size(), static_cast<size_t>(ends.back() - 3));
  // The last picture of each phase (uploaded counts run a frame or two ahead of the recording).
  auto last_of = [&](size_t phase) -> const engine::testing_util::DecodedPicture& {
    return rec.pictures[std::min<size_t>(ends[phase] - 3, rec.pictures.size() - 1)];
  };
  auto max_difference = [](const engine::testing_util::DecodedPicture& a,
                           const engine::testing_util::DecodedPicture& b) {
    const std::vector<uint8_t> pa = a.Planes(), pb = b.Planes();
    if (pa.size() != pb.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < pa.size(); ++i) most = std::max(most, std::abs(pa[i] - pb[i]));
    return most;
  };
  const engine::testing_util::DecodedPicture& straight = last_of(0);
  ASSERT_EQ(straight.width, 368);
  ASSERT_EQ(straight.height, 640);
  EXPECT_LE(max_difference(last_of(1), straight), 2) << "drawn for the filter";
  EXPECT_LE(max_difference(last_of(2), straight), 2) << "straight after the filter";
  EXPECT_LE(max_difference(last_of(4), straight), 2) << "straight after the watermark";
  const engine::testing_util::Rgb kOrange{230, 120, 20};
  auto orange = [&](const engine::testing_util::DecodedPicture& p) {
    const engine::testing_util::Rgb c =
        engine::testing_util::MeanRgb(p, kX0 + 8, kY0 + 8, kX1 - 8, kY1 - 8);
    return std::abs(c.r - kOrange.r) < 24 && std::abs(c.g - kOrange.g) < 24 &&
           std::abs(c.b - kOrange.b) < 24;
  };
  EXPECT_FALSE(orange(last_of(2)));
  EXPECT_TRUE(orange(last_of(3)));
  EXPECT_FALSE(orange(last_of(4)));
  // Only the first picture is a key frame, and no switch leaves a gap in the pictures (a
  // loaded machine's render can fall far below the camera's pace, but not stop).
  ASSERT_EQ(rec.video_key_packets.size(), rec.video_packets.size());
  EXPECT_TRUE(rec.video_key_packets.front());
  int64_t most_apart = 0;
  for (size_t i = 1; i < rec.video_packets.size(); ++i) {
    EXPECT_FALSE(rec.video_key_packets[i]) << "packet " << i;
    most_apart = std::max(most_apart, rec.video_packets[i].first - rec.video_packets[i - 1].first);
  }
  EXPECT_LT(most_apart, 1000);
}

// Ten seconds through the software encoder: the server's recording holds h264 at the
// configured size and aac, decodes without an error line, holds nearly every frame that the
// engine's effective rate produced over its span, and each picture equals the encoder's
// reconstruction of the frame with the same timestamp.
TEST_F(PusherNginxTest, TheSoftwareEncoderPushesTenSecondsThatDecodeToItsReconstruction) {
  morvo_testing::ReconstructionRecorder recorder;
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  config->videoEncoderMode = MorvoLivePushVideoEncoderModeSoft;
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  StartPush(pusher.get(), &view, &delegate);
  if (HasFatalFailure()) return;
  const int engine_fps = pusher->engine()->config()->fps;
  ASSERT_GT(engine_fps, 0);

  // Until ten seconds of video are uploaded, once a second, the rate the engine's video runs
  // at: its configured rate, lowered under load by the camera, the engine's frame-rate guard
  // and the render. What is lost after the render is what the check below counts.
  double rate_sum = 0;
  int rate_samples = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo();
        if (stats == nullptr) return false;
        EXPECT_EQ(stats->videoEncoderMode, 1);  // the software encoder is the one in use
        if (stats->videoCaptureFps > 0) {
          rate_sum += std::min({engine_fps, stats->videoCaptureFps, stats->videoRenderFps});
          ++rate_samples;
        }
        // The figure is a signed time in an unsigned field: negative before the first frame.
        if (static_cast<int64_t>(stats->currentlyUploadedVideoFramePts) >= 10000) return true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
      },
      120));
  ASSERT_EQ(pusher->stopPush(), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  pusher->destory();
  pusher.reset();
  server_.WaitForSessionsToEnd();

  const std::string streams = rtmp_test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
      server_.recording() + "'");
  EXPECT_NE(streams.find("h264,368,640"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
  const engine::testing_util::DecodedRecording rec =
      engine::testing_util::DecodeRecording(server_.recording());
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.error_lines, 0);
  EXPECT_EQ(rec.damaged_pictures, 0);
  ASSERT_GE(rec.pictures.size(), 2u);

  ASSERT_GT(rate_samples, 0);
  const double rate = rate_sum / rate_samples;
  const double span_s = (rec.video_packets.back().first - rec.video_packets.front().first) / 1000.0;
  const double expected = span_s * rate + 1;
  EXPECT_GE(span_s, 9.0);
#if !defined(MORVO_WITH_TSAN)
  EXPECT_GE(rec.pictures.size(), 0.9 * expected)
      << "over " << span_s << " s at " << rate << " of " << engine_fps << " frames/s";
#else
  // Under ThreadSanitizer the pipeline runs far below real time and its per-second rates
  // say little about what is expected.
  std::printf("recorded %zu of %.0f frames expected over %.1f s at %.1f frames/s\n",
              rec.pictures.size(), expected, span_s, rate);
#endif

  const std::vector<morvo_testing::ReconstructedFrame> frames = recorder.Frames();
  std::vector<int64_t> encoded, recorded;
  for (const morvo_testing::ReconstructedFrame& frame : frames)
    encoded.push_back(frame.timestamp_ms);
  // Pictures pair with the coded frames in order (no frame reordering); the frames' own
  // timestamps pair them with the encoder's, where the decoder's picture times are guesses
  // once several frames share a time.
  ASSERT_EQ(rec.pictures.size(), rec.video_packets.size());
  for (const auto& packet : rec.video_packets) recorded.push_back(packet.first);
  const std::vector<int> pairs = engine::testing_util::PairTimestamps(recorded, encoded);
  int unpaired = 0, unlike = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i] < 0) {
      ++unpaired;
      continue;
    }
    const morvo_testing::ReconstructedFrame& frame = frames[static_cast<size_t>(pairs[i])];
    ASSERT_EQ(frame.width, 368);
    ASSERT_EQ(frame.height, 640);
    if (recorder.Read(frame) != rec.pictures[i].Planes()) {
      if (unlike++ == 0) ADD_FAILURE() << "picture " << i << " at " << recorded[i] << " ms";
    }
  }
  EXPECT_EQ(unpaired, 0);
  EXPECT_EQ(unlike, 0) << "of " << pairs.size();
}

// A flash and a beep given at one capture instant play at one instant of the recording: the
// audio's timestamps are its first samples' capture times through the whole chain (the
// device's blocks, the processing module's delay, the encoder's priming), like the video's.
TEST_F(PusherNginxTest, AFlashAndABeepCapturedTogetherPlayTogether) {
  FlashesAndBeeps pairs(1200000, 5);
  platform::CameraSession::SetPainterForTesting(
      [&](platform::PixelBuffer* buffer) { pairs.Paint(buffer); });
  platform::VirtualAudioIo::SetSource(std::make_shared<BeepSource>(&pairs));
  struct Restore {
    ~Restore() {
      platform::CameraSession::SetPainterForTesting(nullptr);
      platform::VirtualAudioIo::SetSource(nullptr);
    }
  } restore;
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  CountingDelegate delegate;
  auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  StartPush(pusher.get(), &view, &delegate);
  if (HasFatalFailure()) return;
  pairs.Begin(2000000);
  ASSERT_TRUE(WaitFor([&] { return pairs.Done(); }, 60));
  ASSERT_EQ(pusher->stopPush(), 0);
  ASSERT_TRUE(WaitFor([&] { return delegate.stops == 1; }, 10));
  pusher->destory();
  pusher.reset();
  server_.WaitForSessionsToEnd();

  const engine::testing_util::DecodedRecording rec =
      engine::testing_util::DecodeRecording(server_.recording());
  ASSERT_EQ(rec.error, "");
  ASSERT_FALSE(rec.pictures.empty());
  ASSERT_FALSE(rec.audio_frames.empty());
  int sharing_first = 0;
  for (const auto& packet : rec.video_packets)
    sharing_first += packet.first == rec.video_packets[0].first;
  // The push starts with its first picture, and the sound captured from that picture on is
  // there: the first audio frame starts within one frame (1024 samples) of it.
  const int64_t audio_start = rec.audio_frames.front().pts_ms - rec.pictures.front().pts_ms;
  std::printf("audio starts %+lld ms from the first picture; %d video packets at the first time\n",
              static_cast<long long>(audio_start), sharing_first);
  EXPECT_GE(audio_start, 0);
  EXPECT_LE(audio_start, 1024 * 1000 / config->audioSampleRate + 1);
  EXPECT_EQ(sharing_first, 1);
  const std::vector<int64_t> starts = pairs.Starts();
  const std::vector<const engine::testing_util::DecodedPicture*> flashes =
      engine::testing_util::BrightOnsets(rec, 128);
  // Beeps are 700 ms apart: a shorter quiet is a hole in one beep (a stalled audio thread on a
  // loaded machine loses the samples it would have recorded), not the next beep.
  const std::vector<double> beeps = engine::testing_util::SoundOnsetsMs(rec, 0.1f, 600);
#if defined(MORVO_WITH_ASAN) || defined(MORVO_WITH_TSAN)
  // Under the sanitizers on a busy machine the capture threads can stand still for longer than
  // a flash or a beep lasts: the camera and the microphone lose what they would have captured
  // (as real devices overrun), and in such a run every thread's stamps can be tens of ms late.
  // The pairing is checked only when nothing was lost.
  if (flashes.size() < starts.size() || beeps.size() < starts.size()) {
    std::printf("%zu flashes and %zu beeps of %zu recorded: the pairing is not checked\n",
                flashes.size(), beeps.size(), starts.size());
    return;
  }
#endif
  EXPECT_EQ(beeps.size(), starts.size());
#if defined(MORVO_WITH_TSAN)
  // ThreadSanitizer slows the capture and render threads so much that flashes lose their
  // pictures and pictures are stamped tens of ms late: the pairing is not checked there.
  return;
#endif
  // Under load the picture rate can drop so low that a flash has no picture.
  ASSERT_GE(flashes.size(), 2u);
  std::vector<double> offsets;
  for (const engine::testing_util::DecodedPicture* flash : flashes) {
    // The first white picture recorded may come after the one that started its flash.
    const int64_t painted = pairs.PaintedAt(engine::testing_util::ReadMark(*flash));
    ASSERT_GE(painted, starts.front());
    const int64_t start = *(std::upper_bound(starts.begin(), starts.end(), painted) - 1);
    const double flash_ms = flash->pts_ms - (painted - start) / 1000.0;
    double offset = 1e9;
    for (double beep : beeps) {
      if (std::fabs(beep - flash_ms) < std::fabs(offset)) offset = beep - flash_ms;
    }
    std::printf("flash at %.1f ms: audio %+.1f ms\n", flash_ms, offset);
    offsets.push_back(offset);
  }
  // The median: on a loaded machine one pair can stray.
  std::sort(offsets.begin(), offsets.end());
  const double median = offsets[offsets.size() / 2];
  std::printf("median audio offset %+.1f ms over %zu pairs\n", median, offsets.size());
  EXPECT_NEAR(median, 0, 20);
}

// What a host hears of pushes that a server refuses.
class RefusalDelegate : public MorvoLivePusherInfoDelegate, public MorvoLivePusherNetworkDelegate {
 public:
  void onPreviewStarted(MorvoLivePusher*) override { ++previews; }
  void onPushStarted(MorvoLivePusher*) override { ++pushes; }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError& error) override {
    code = error.errorCode;
    ++failures;
  }
  void onReconnectStart(MorvoLivePusher*) override { ++reconnects; }

  std::atomic<int> previews{0}, pushes{0}, failures{0}, reconnects{0};
  std::atomic<int64_t> code{0};
};

// A way of pushing, as far as a refusal tells them apart.
struct PushMode {
  // A pusher that tells `delegate`, ready for a push.
  std::function<std::unique_ptr<MorvoLivePusherCore>(RefusalDelegate* delegate)> make;
  // Sends a little of the host's media, where the host supplies it.
  std::function<void(MorvoLivePusherCore*)> feed;
  // startPushWithURLAsync answers once the server has answered (the stream start always waits).
  bool async_waits;
  // The state a refused start leaves: a preview of the host's runs on, a viewless one the start
  // began goes with it.
  int64_t refused_status;
};

// nginx asking an HTTP endpoint whether a publish may go on, which answers 403: nginx takes the
// connection and drops the publish.
struct RefusingNginx {
  bool Start(std::string* why) {
    judge.SetReply(403, "");
    server.set_record(false);
    server.set_live_directives("      on_publish " + judge.Url() + ";\n");
    return engine::testing_util::StartNginx(&server, why);
  }
  avcore::TestHttpServer judge;
  rtmp_test::NginxServer server;
};

// A server that refuses the publish, with an error status or by closing the connection: the
// host hears onConnectFail, a start that has failed by the time it returns answers the same
// code, nothing is left pushing or reconnecting, and the next start is taken, whether the
// server refuses it again or another takes it.
class RefusedPublishTest : public pusher_test::NginxPushTest {
 protected:
  void RefuseTwiceThenPush(const PushMode& mode) {
    RefusingNginx judged;
    std::string why;
    ASSERT_TRUE(judged.Start(&why)) << why;
    avcore::TestHttpServer& judge = judged.judge;
    rtmp_test::PublishAnswerServer refusing(rtmp_test::PublishAnswerServer::Answer::kRefuse,
                                            "NetStream.Publish.BadName",
                                            "stream name already in use; " + std::string(300, '.'));
    ASSERT_TRUE(refusing.ok());
    const struct {
      const char* name;
      std::string url;
      std::function<int()> publishes;
    } cases[] = {
        {"error status", refusing.Url("s"), [&] { return refusing.publishes(); }},
        {"closed by nginx", engine::testing_util::NginxUrl(judged.server),
         [&] { return static_cast<int>(judge.requests().size()); }},
    };
    const auto feed = [&](MorvoLivePusherCore* pusher) {
      if (mode.feed) mode.feed(pusher);
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RefusalDelegate delegate;
      std::unique_ptr<MorvoLivePusherCore> pusher = mode.make(&delegate);
      ASSERT_NE(pusher, nullptr);
      const auto refused = [&](int failures) {
        return delegate.failures == failures && pusher->getLiveStatus() == mode.refused_status;
      };

      const int32_t answer = pusher->startPushWithURL(c.url);
      feed(pusher.get());
      ASSERT_TRUE(WaitFor([&] { return refused(1); }, 20)) << pusher->getLiveStatus();
      EXPECT_NE(answer, 0);
      EXPECT_EQ(answer, delegate.code);
      EXPECT_FALSE(pusher->isPushing());
      MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo();
      ASSERT_NE(stats, nullptr);
      EXPECT_EQ(stats->reportWykStr.rfind("lisp:0,", 0), 0u) << stats->reportWykStr;

      // Taken, and refused again: the server sees a second publish, and none in between.
      const int32_t again = pusher->startPushWithURLAsync(c.url);
      feed(pusher.get());
      ASSERT_TRUE(WaitFor([&] { return refused(2); }, 20)) << pusher->getLiveStatus();
      EXPECT_EQ(again, mode.async_waits ? delegate.code.load() : 0);
      EXPECT_FALSE(pusher->isPushing());
      EXPECT_EQ(c.publishes(), 2);
      EXPECT_EQ(delegate.reconnects, 0);

      // Taken by a server that takes it: what the host sends reaches it.
      ASSERT_EQ(pusher->startPushWithURL(Url()), 0);
      ASSERT_TRUE(WaitFor(
          [&] {
            feed(pusher.get());
            return delegate.pushes == 1 &&
                   pusher->getLivePushStatusInfo()->totalFramesOfUploadedVideo > 0;
          },
          20));
      EXPECT_TRUE(pusher->isPushing());
      EXPECT_EQ(pusher->getLiveStatus(), MorvoLivePushStatusPushing);
      EXPECT_EQ(delegate.failures, 2);
      EXPECT_EQ(pusher->stopPush(), 0);
      pusher->destory();
    }
  }
};

TEST_F(RefusedPublishTest, ARefusedPublishLeavesNoPushAndTheNextStartIsTaken) {
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  PushMode camera;
  camera.make = [&](RefusalDelegate* delegate) {
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
    if (!pusher) return pusher;
    pusher->setInfoDelegate(delegate);
    pusher->setNetworkDelegate(delegate);
    EXPECT_EQ(pusher->startPreview(&view), 0);
    EXPECT_TRUE(WaitFor([&] { return delegate->previews == 1; }, 10));
    return pusher;
  };
  camera.async_waits = false;
  camera.refused_status = MorvoLivePushStatusError;
  RefuseTwiceThenPush(camera);
}

// The same for a host that supplies raw pictures and PCM itself.
TEST_F(RefusedPublishTest, ARefusedStreamPublishLeavesNoPushAndTheNextStartIsTaken) {
  PushMode stream;
  stream.make = [](RefusalDelegate* delegate) {
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    config->externMainStream = true;
    config->externVideoFormat = 5;  // I420
    std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
    if (!pusher) return pusher;
    pusher->setInfoDelegate(delegate);
    pusher->setNetworkDelegate(delegate);
    return pusher;
  };
  // 64x48 pictures at 25 per second and 10 ms blocks of mono sound, as many as are due by the
  // time since the first feed.
  const std::vector<uint8_t> picture(64 * 48 * 3 / 2, 128);
  const std::vector<uint8_t> pcm(480 * 2, 0);
  const auto start = std::chrono::steady_clock::now();
  uint64_t pictures = 0, blocks = 0;
  stream.feed = [&](MorvoLivePusherCore* pusher) {
    const auto now_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
    for (; pictures * 40000 <= now_us; ++pictures) {
      pusher->sendVideoData(picture.data(), 64, 48, static_cast<int32_t>(picture.size()),
                            pictures * 40000, 0);
    }
    for (; blocks * 10000 <= now_us; ++blocks) {
      pusher->sendPCMData(pcm.data(), static_cast<int32_t>(pcm.size()), 48000, 1, blocks * 10000);
    }
  };
  stream.async_waits = true;
  stream.refused_status = MorvoLivePushStatusInitialized;
  RefuseTwiceThenPush(stream);
}

// The video packets of a recording as ffprobe lists them: presentation times and key flags.
struct RecordedVideo {
  std::vector<double> times;  // seconds
  std::vector<bool> keys;
  double Span(double frame_seconds) const {
    return times.empty() ? 0 : times.back() - times.front() + frame_seconds;
  }
};
RecordedVideo ProbeVideoPackets(const std::string& recording, std::string* output) {
  *output = rtmp_test::RunCommand(
      "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" +
      recording + "' 2>&1");
  RecordedVideo video;
  for (const std::string& line : rtmp_test::CsvLines(*output)) {
    double time = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%lf,%7s", &time, flags) != 2) continue;
    video.times.push_back(time);
    video.keys.push_back(flags[0] == 'K');
  }
  return video;
}

// A start taken at once after a refused one, the host's pictures coming all the while, in
// camera and in stream mode: the push begins with a key frame sent at once and the recording
// holds the whole push. In stream mode the pictures reached the encoder while the transport
// connected, its first key frame went nowhere, and the push's own request, turned down as too
// soon after it, left the push dropping every picture for 0.6 s.
class StartAfterRefusalTest : public pusher_test::ProbedNginxPushTest {};

TEST_F(StartAfterRefusalTest, ThePushAfterARefusedStartBeginsWithAKeyFrameAtOnce) {
  constexpr int kFps = 20;
  constexpr int kPushMs = 3000;
  RefusingNginx judged;
  std::string why;
  ASSERT_TRUE(judged.Start(&why)) << why;
  MorvoView view;
  view.bounds = {0, 0, 368, 640};
  const struct {
    const char* name;
    bool stream;
    std::string refusing_url;
  } cases[] = {
      {"camera, refused connection", false, "rtmp://127.0.0.1:1/live/refused"},
      {"camera, publish closed by nginx", false, engine::testing_util::NginxUrl(judged.server)},
      {"stream, refused connection", true, "rtmp://127.0.0.1:1/live/refused"},
      {"stream, publish closed by nginx", true, engine::testing_util::NginxUrl(judged.server)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtmp_test::NginxServer server;
    ASSERT_TRUE(engine::testing_util::StartNginx(&server, &why)) << why;
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    config->fps = kFps;
    if (c.stream) {
      config->externMainStream = true;
      config->externVideoFormat = 5;  // I420
    }
    std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
    ASSERT_NE(pusher, nullptr);
    RefusalDelegate delegate;
    pusher->setInfoDelegate(&delegate);
    pusher->setNetworkDelegate(&delegate);
    // The host's pictures and sound, in real time from before the first start to the stop.
    std::atomic<bool> feeding{c.stream};
    std::thread feeder([&] {
      const std::vector<uint8_t> picture(64 * 48 * 3 / 2, 128);
      const std::vector<uint8_t> pcm(480 * 2, 0);
      const auto start = std::chrono::steady_clock::now();
      for (uint64_t tick = 0; feeding; ++tick) {
        const uint64_t us = tick * 10000;
        if (tick % (100 / kFps) == 0) {
          pusher->sendVideoData(picture.data(), 64, 48, static_cast<int32_t>(picture.size()), us,
                                0);
        }
        pusher->sendPCMData(pcm.data(), static_cast<int32_t>(pcm.size()), 48000, 1, us);
        std::this_thread::sleep_until(start + std::chrono::microseconds(us + 10000));
      }
    });
    if (!c.stream) {
      ASSERT_EQ(pusher->startPreview(&view), 0);
      ASSERT_TRUE(WaitFor([&] { return delegate.previews == 1; }, 10));
    }
    EXPECT_NE(pusher->startPushWithURL(c.refusing_url), 0);
    ASSERT_TRUE(WaitFor([&] { return delegate.failures == 1; }, 20));
    ASSERT_EQ(pusher->startPushWithURL(engine::testing_util::NginxUrl(server)), 0);
    ASSERT_TRUE(WaitFor([&] { return delegate.pushes == 1; }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(kPushMs));
    MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo();
    ASSERT_NE(stats, nullptr);
    const uint64_t encoded = stats->totalFramesOfEncodedVideo;
    const uint64_t uploaded = stats->totalFramesOfUploadedVideo;
    EXPECT_EQ(pusher->stopPush(), 0);
    feeding = false;
    feeder.join();
    pusher->destory();
    server.WaitForSessionsToEnd();

    std::string probe;
    const RecordedVideo video = ProbeVideoPackets(server.recording(), &probe);
    ASSERT_FALSE(video.keys.empty()) << probe;
    EXPECT_TRUE(video.keys.front()) << probe;
    // A picture or two may still be on its way when the figures are read.
    EXPECT_GE(uploaded + 2, encoded);
    EXPECT_GE(video.times.size() + 2, encoded) << probe;
#if !defined(MORVO_WITH_TSAN)
    // Under ThreadSanitizer the pictures are drawn and encoded far below their rate, so the
    // recording holds what was encoded but not the push's whole time.
    EXPECT_GE(video.Span(1.0 / kFps), kPushMs / 1000.0 * 0.9) << probe;
#endif
    std::printf("%s: %llu of %llu encoded uploaded, %zu recorded, %.2f s\n", c.name,
                static_cast<unsigned long long>(uploaded), static_cast<unsigned long long>(encoded),
                video.times.size(), video.Span(1.0 / kFps));
  }
}

}  // namespace
