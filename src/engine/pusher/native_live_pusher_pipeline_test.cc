// The engine over the real plugins and the Linux stand-ins: initialisation builds the capture
// graph, the preview carries camera frames to the render plugin's headless layer, captured
// audio reaches the process plugin, failures are undone, and a push reaches nginx with its
// RTMP module on loopback.
#include <gtest/gtest.h>

#include "engine/pusher/engine_pipeline_fixture.h"

namespace engine {
namespace {

using platform::VirtualAudioIo;
using testing_util::EngineInitTest;
using testing_util::EnginePreviewTest;
using testing_util::EnginePushTest;
using testing_util::EventHost;
using testing_util::TestPusher;
using testing_util::WaitFor;

TEST_F(EngineInitTest, BuildsTheCaptureGraphAndRaisesInitialisedOnceOnTheEngineQueue) {
  EXPECT_EQ(pusher_->InitWithConfig(config_, nullptr, &host_), kErrInvalidParam);
  EXPECT_EQ(logs_.Count("initial with empty callback"), 1);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(pusher_->state(), kStateInitialized);
  EXPECT_EQ(logs_.Count("pusher init with config success, obj"), 1);
  ASSERT_TRUE(pusher_->audio_device_ && pusher_->audio_process_ && pusher_->video_capture_ &&
              pusher_->video_detect_ && pusher_->video_render_);
  // audio device -> process, capture -> detect -> render.
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), 3u);
  EXPECT_EQ(pusher_->config()->videoEncodingWidht, 640);
  EXPECT_EQ(pusher_->config()->videoEncodingHeight, 480);
  EXPECT_NE(pusher_->looper_id_, nullptr);

  // Neither a second call nor a null callback changes anything.
  const auto device = pusher_->audio_device_;
  EXPECT_EQ(Init(), kErrInvalidState);
  EXPECT_EQ(logs_.Count("initial, but status is illegal ."), 1);
  EXPECT_EQ(pusher_->InitWithConfig(config_, nullptr, &host_), kErrInvalidParam);
  EXPECT_EQ(pusher_->audio_device_, device);

  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(host_.Count(kEventInitialized), 1);
  EXPECT_TRUE(host_.all_on_engine_queue);

  EXPECT_EQ(pusher_->UnInit(), 0);
  EXPECT_EQ(pusher_->state(), kStateCreated);
  EXPECT_EQ(pusher_->audio_device_, nullptr);
  EXPECT_EQ(pusher_->video_render_, nullptr);
  EXPECT_TRUE(device->uninitialised());
  EXPECT_EQ(pusher_->UnInit(), kErrInvalidState);
}

TEST_F(EngineInitTest, Profile23ForcesTheSampleRateInTheEnginesCopyOnly) {
  struct Case {
    int32_t profile;
    int32_t rate;
    int32_t expected;
  };
  const Case cases[] = {{23, 48000, 44100}, {23, 44100, 44100}, {2, 48000, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile * 100000 + c.rate);
    pusher_ = std::make_unique<TestPusher>();
    host_.queue = pusher_->task_queue();
    config_.audioEncoderProfile = c.profile;
    config_.audioSample = c.rate;
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(pusher_->config()->audioSample, c.expected);
    EXPECT_EQ(config_.audioSample, c.rate);
  }
}

TEST_F(EngineInitTest, ReinitialisationAfterUnInitReplacesTheTick) {
  ASSERT_EQ(Init(), 0);
  const std::shared_ptr<avcore::DispatcherLooperId> first = pusher_->looper_id_;
  ASSERT_EQ(pusher_->UnInit(), 0);
  ASSERT_EQ(Init(), 0);
  ASSERT_NE(pusher_->looper_id_, first);
  // The first tick is no longer registered: only one tick runs.
  EXPECT_EQ(pusher_->task_queue()->StopLooperTask(first), avcore::kErrCoreNotFound);
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), 3u);
  // The second set of plugins is released by the next teardown too.
  const auto render = pusher_->video_render_;
  ASSERT_EQ(pusher_->UnInit(), 0);
  EXPECT_TRUE(render->uninitialised());
}

TEST_F(EngineInitTest, AFailedAudioStartIsReportedAndARetryReplacesThePluginsCleanly) {
  VirtualAudioIo::FailStart(-1);
  const int32_t result = Init();
  EXPECT_NE(result, 0);
  EXPECT_EQ(logs_.Count("InitWithConfig StartAudioCapture return "), 1);
  EXPECT_EQ(pusher_->state(), kStateCreated);
  const std::shared_ptr<avcore::AudioDevicePlugin> old_device = pusher_->audio_device_;
  const std::shared_ptr<avcore::AudioProcessPlugin2> old_process = pusher_->audio_process_;
  ASSERT_TRUE(old_device && old_process);

  VirtualAudioIo::FailStart(0);
  ASSERT_EQ(Init(), 0);
  // The old plugins left the core before their replacements registered under their ids.
  EXPECT_TRUE(old_device->uninitialised());
  EXPECT_TRUE(old_process->uninitialised());
  EXPECT_NE(pusher_->audio_device_, old_device);
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), 3u);
  // The new pair carries the microphone.
  VirtualAudioIo::Tick(3);
  EXPECT_GT(pusher_->audio_process_->input_peak(), 0);
}

TEST_F(EnginePreviewTest, CameraFramesReachTheLayerAndMicrophoneAudioTheProcessPlugin) {
  ASSERT_EQ(Init(), 0);
  VirtualAudioIo::Tick(3);
  EXPECT_GT(pusher_->audio_process_->input_peak(), 0);

  pusher_->preview_view_ = &layer_;
  pusher_->preview_width_ = 64;
  pusher_->preview_height_ = 48;
  ASSERT_EQ(pusher_->OnQueue([&] { return pusher_->StartPreviewInternal(); }), 0);
  EXPECT_EQ(pusher_->state(), kStatePreviewing);
  EXPECT_EQ(host_.Count(kEventRenderContextCreated), 1);
  EXPECT_EQ(host_.Count(kEventPreviewStarted), 1);
  EXPECT_EQ(pusher_->frame_view_ids_.count(avcore::kCaptureVideoPluginId), 1u);
  // A second render initialisation does nothing.
  EXPECT_EQ(pusher_->OnQueue([&] { return pusher_->InitVideoRender(true); }), 0);
  EXPECT_EQ(host_.Count(kEventRenderContextCreated), 1);

  Settle();
  // The layer shows the camera's test pattern, not only the black of an empty preview. The
  // render skips frames that come faster than the frame rate, so frames are spaced.
  EXPECT_TRUE(WaitFor([&] {
    if (!Produce()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    int32_t width = 0, height = 0;
    const std::vector<uint8_t> picture = layer_.Picture(&width, &height);
    for (size_t i = 0; i + 2 < picture.size(); i += 4) {
      if (picture[i] + picture[i + 1] + picture[i + 2] > 0) return true;
    }
    return false;
  }));

  ASSERT_EQ(pusher_->OnQueue([&] { return pusher_->StopPreviewInternal(); }), 0);
  EXPECT_EQ(pusher_->state(), kStateInitialized);
  EXPECT_EQ(host_.Count(kEventRenderReleased), 1);
  EXPECT_EQ(host_.Count(kEventPreviewStopped), 1);
  EXPECT_EQ(pusher_->render_inited_, 0);
  EXPECT_TRUE(pusher_->frame_view_ids_.empty());
  EXPECT_EQ(pusher_->video_capture_->GetState(), avcore::kCaptureUninit);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

TEST_F(EnginePreviewTest, AFailingCaptureStartUndoesRenderAndCapture) {
  avcore::testing_util::FakeCamera fake;
  fake.start_result = -7;
  avbase::SetVideoCaptureForTesting(&fake);
  ASSERT_EQ(Init(), 0);
  pusher_->preview_view_ = &layer_;
  EXPECT_NE(pusher_->OnQueue([&] { return pusher_->StartPreviewInternal(); }), 0);
  EXPECT_EQ(pusher_->state(), kStateInitialized);
  EXPECT_EQ(host_.Count(kEventPreviewStarted), 0);
  EXPECT_EQ(host_.Count(kEventRenderContextCreated), 1);
  EXPECT_EQ(host_.Count(kEventRenderReleased), 1);
  EXPECT_EQ(pusher_->render_inited_, 0);
  EXPECT_EQ(pusher_->video_capture_->GetState(), avcore::kCaptureUninit);
  EXPECT_EQ(logs_.Count("startPreview return result "), 1);
  EXPECT_EQ(pusher_->UnInit(), 0);
  avbase::SetVideoCaptureForTesting(camera_.get());
}

TEST_F(EnginePreviewTest, AudioOnlyLeavesTheVideoStepsIdle) {
  config_.audioOnly = true;
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(pusher_->OnQueue([&] { return pusher_->InitVideoRender(true); }), 0);
  EXPECT_EQ(pusher_->render_inited_, 0);
  EXPECT_EQ(host_.Count(kEventRenderContextCreated), 0);
}

TEST_F(EngineInitTest, ControlOperationsCheckTheirArgumentsAndState) {
  // Not initialised: synchronous bodies refuse, posted ones only report the queuing.
  EXPECT_EQ(pusher_->StartPreview(&host_, 64, 48, true), kErrInvalidState);
  EXPECT_EQ(pusher_->StartPreview(&host_, 64, 48, false), 0);
  EXPECT_EQ(pusher_->Restart(true, 0), kErrInvalidState);
  EXPECT_EQ(pusher_->Restart(false, 0), 0);
  EXPECT_EQ(pusher_->Resume(true), kErrInvalidState);
  EXPECT_EQ(pusher_->StopPush(), 0);
  EXPECT_EQ(pusher_->StartPush(nullptr, true), kErrInvalidParam);
  EXPECT_EQ(pusher_->ReconnectPush(nullptr, true), kErrInvalidParam);
  EXPECT_EQ(logs_.Count("startPush return invalid param"), 1);
  EXPECT_EQ(logs_.Count("ReconnectPush return invalid param"), 1);

  // Audio only: the preview starts at once, without the video pipeline or its event.
  config_.audioOnly = true;
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(pusher_->StartPreview(&host_, 64, 48, true), 0);
  EXPECT_EQ(pusher_->state(), kStatePreviewing);
  EXPECT_EQ(pusher_->StartPreview(&host_, 64, 48, true), kErrInvalidState);
  EXPECT_EQ(pusher_->ReconnectPush("rtmp://127.0.0.1/live/a", true), kErrInvalidState);
  // A URL of another scheme is refused but kept.
  EXPECT_EQ(pusher_->StartPush("rtsp://127.0.0.1/live/secret-key", true), kErrInvalidParam);
  EXPECT_EQ(logs_.Count("url is not rtmp or lumo: "), 1);
  EXPECT_EQ(logs_.Count("secret-key"), 0);  // stream keys stay out of the logs
  EXPECT_EQ(
      pusher_->OnQueue([&] { return pusher_->push_url_ == "rtsp://127.0.0.1/live/secret-key"; }),
      1);
  EXPECT_FALSE(pusher_->Pushing());
  EXPECT_EQ(host_.Count(kEventPreviewStarted), 0);
  EXPECT_EQ(NativeLivePusher::MapResult(-3), -1);
  EXPECT_EQ(NativeLivePusher::MapResult(-5), -1);
  EXPECT_EQ(NativeLivePusher::MapResult(0x30020901), -1);
}

// A refused connection does not fail a push whose encoders started, but it is logged at error
// severity; the RTMP pusher's queue limit follows frame rate and GOP with a floor of 100.
TEST_F(EnginePreviewTest, ARefusedTransportStartIsLoggedAndTheQueueLimitFollowsTheGop) {
  rtc::LogCaptureForTest errors(kLogFileSinkId, rtc::kLogError);
  config_.fps = 25;
  config_.videoGOPSize = 2;
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  // Port 1 on loopback refuses the connection at once.
  EXPECT_EQ(pusher_->StartPush("rtmp://127.0.0.1:1/live/secret-key", true), 0);
  EXPECT_TRUE(pusher_->Pushing());
  EXPECT_EQ(errors.Count("StartRtmp failed, result="), 1);
  EXPECT_EQ(errors.Count("secret-key"), 0);
  EXPECT_EQ(pusher_->config()->gopFrameLimit, 100);
  EXPECT_EQ(pusher_->config()->pusherFps, 25);
  EXPECT_EQ(pusher_->StopPush(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_FALSE(pusher_->Pushing());

  pusher_->OnQueue([&] {
    pusher_->config()->fps = 30;
    pusher_->config()->videoGOPSize = 4;
    return 0;
  });
  EXPECT_EQ(pusher_->StartPush("rtmp://127.0.0.1:1/live/secret-key", true), 0);
  EXPECT_EQ(pusher_->config()->gopFrameLimit, 121);
  EXPECT_EQ(pusher_->config()->pusherFps, 30);
  EXPECT_EQ(pusher_->StopPush(), 0);
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

TEST_F(EnginePushTest, CameraAndMicrophoneArePushedPausedResumedAndStopped) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  Settle();
  ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
  EXPECT_TRUE(pusher_->Pushing());
  EXPECT_EQ(pusher_->StartPush(Url().c_str(), true), kErrAlreadyPushing);
  ASSERT_TRUE(FeedUntil([&] { return host_.Count(avcore::kRtmpEventPushStarted) == 1; }));
  const std::shared_ptr<avcore::RtmpPusherPlugin> pusher = pusher_->rtmp_pusher_;
  avcore::RtmpPushStatistics& sent = pusher->statistics();
  // The first key frame comes after the encoder's start-up; audio goes out behind it.
  ASSERT_TRUE(FeedUntil([&] { return sent.video_packets_sent >= 1; }));
  ASSERT_TRUE(FeedUntil([&] {
    return sent.video_packets_sent >= 3 && sent.audio_packets_sent >= 3;
  })) << "video "
      << sent.video_packets_sent << ", audio " << sent.audio_packets_sent;

  EXPECT_EQ(pusher_->Pause(), 0);
  EXPECT_TRUE(WaitFor([&] { return host_.Count(kEventPushPaused) == 1; }));
  EXPECT_TRUE(pusher_->paused_);
  EXPECT_TRUE(pusher_->video_capture_->IsCapturePaused());
  EXPECT_EQ(pusher_->Resume(true), 0);
  EXPECT_TRUE(WaitFor([&] { return host_.Count(kEventPushResumed) == 1; }));
  EXPECT_FALSE(pusher_->paused_);

  // Stopping a paused push resumes the capture first.
  EXPECT_EQ(pusher_->Pause(), 0);
  EXPECT_EQ(pusher_->StopPush(), 0);
  EXPECT_FALSE(pusher_->Pushing());
  EXPECT_FALSE(pusher_->paused_);
  EXPECT_FALSE(pusher_->video_capture_->IsCapturePaused());
  // The server recorded both: key frames carry their parameter sets, from which the pusher
  // builds the video sequence header.
  server_.WaitForSessionsToEnd();
  EXPECT_GE(CountTags(8), 3);
  EXPECT_GE(CountTags(9), 3);

  // A restart stops and starts preview and push; the push-started notice ends it.
  ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
  ASSERT_EQ(pusher_->Restart(true, 0), 0);
  EXPECT_TRUE(pusher_->Pushing());
  EXPECT_EQ(host_.Count(kEventPreviewStarted), 2);
  Settle();
  ASSERT_TRUE(FeedUntil([&] { return !pusher_->restarting_; }));
  EXPECT_EQ(host_.Count(0xf0030206), 1);

  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->state(), kStateInitialized);
  EXPECT_FALSE(pusher_->Pushing());
  EXPECT_EQ(pusher_->UnInit(), 0);
}

// While paused, the render sends the push image in place of camera frames, so video keeps
// reaching the server; a resume brings the camera back.
TEST_F(EnginePushTest, APausedPushKeepsSendingThePushImage) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  Settle();
  constexpr int kSide = 16;
  auto* image = static_cast<uint8_t*>(std::malloc(kSide * kSide * 4));
  std::memset(image, 0xff, kSide * kSide * 4);
  pusher_->AddPushImage(image, kSide, kSide, kSide, nullptr, 0, 0, 0);
  ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
  avcore::RtmpPushStatistics& sent = pusher_->rtmp_pusher_->statistics();
  ASSERT_TRUE(FeedUntil([&] { return sent.video_packets_sent >= 3; }));

  EXPECT_EQ(pusher_->Pause(), 0);
  ASSERT_TRUE(WaitFor([&] { return host_.Count(kEventPushPaused) == 1; }));
  EXPECT_TRUE(pusher_->video_capture_->IsCapturePaused());
  // No camera frame arrives now; only the microphone runs.
  const int64_t at_pause = sent.video_packets_sent;
  EXPECT_TRUE(WaitFor([&] {
    VirtualAudioIo::Tick(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return sent.video_packets_sent >= at_pause + 5;
  })) << sent.video_packets_sent
      << " after " << at_pause;

  EXPECT_EQ(pusher_->Resume(true), 0);
  EXPECT_TRUE(WaitFor([&] { return host_.Count(kEventPushResumed) == 1; }));
  EXPECT_FALSE(pusher_->video_capture_->IsCapturePaused());
  const int64_t at_resume = sent.video_packets_sent;
  EXPECT_TRUE(FeedUntil([&] { return sent.video_packets_sent >= at_resume + 5; }));
  EXPECT_EQ(pusher_->StopPush(), 0);
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

// Ten seconds of camera and microphone at a portrait resolution level, fed in real time at the
// engine's frame rate; ffprobe finds both streams and nearly every frame, and a second push
// after a stop lands in a new recording.
TEST_F(EnginePushTest, TenSecondsArePushedAtTheEnginesFrameRateAndAgainAfterAStop) {
  if (rtmp_test::FindProgram("ffprobe", {"/usr/bin", "/usr/local/bin"}).empty()) {
    GTEST_SKIP() << "ffprobe is not installed";
  }
  config_.width = 368;
  config_.height = 640;
  config_.fps = 25;
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  Settle();
  const int fps = pusher_->config()->fps;
  ASSERT_GT(fps, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int pushed_before = host_.Count(avcore::kRtmpEventPushStarted);
    ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
    ASSERT_TRUE(
        FeedUntil([&] { return host_.Count(avcore::kRtmpEventPushStarted) == pushed_before + 1; }));
    // Ten seconds of camera frames a little faster than the engine's rate (the render paces
    // them down to it) and the microphone's 20 ms cycles, on a steady schedule.
    const int frames = fps * 10;
    const int camera_fps = fps + 5;
    const auto start = std::chrono::steady_clock::now();
    int ticks = 0;
    for (int i = 1; i <= camera_fps * 10; ++i) {
      Produce();
      const int due = i * 50 / camera_fps;
      VirtualAudioIo::Tick(due - ticks);
      ticks = due;
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / camera_fps));
    }
    const int64_t sent = pusher_->rtmp_pusher_->statistics().video_packets_sent;
    EXPECT_EQ(pusher_->StopPush(), 0);
    pusher_->task_queue()->Flush(true, true);
    server_.WaitForSessionsToEnd();

    const std::string probe = rtmp_test::RunCommand(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
        server_.recording() + "' 2>&1");
    const std::vector<std::string> lines = rtmp_test::CsvLines(probe);
    ASSERT_EQ(lines.size(), 2u) << probe;
    bool video = false, audio = false;
    for (const std::string& line : lines) {
      if (line.rfind("h264,", 0) == 0) {
        video = true;
        int width = 0, height = 0, count = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "h264,%d,%d,%d", &width, &height, &count), 3) << line;
        EXPECT_EQ(width, 368);
        EXPECT_EQ(height, 640);
        // Every frame the pusher sent was recorded.
        EXPECT_GE(count, sent * 9 / 10) << line;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Real time is only asserted without the sanitizers, which slow the pipeline several
        // times over on a busy machine.
        EXPECT_GE(count, frames * 9 / 10) << line;
#else
        std::printf("recorded %d of %d frames expected at %d fps\n", count, frames, fps);
#endif
      } else if (line.rfind("aac", 0) == 0) {
        audio = true;
      }
    }
    EXPECT_TRUE(video) << probe;
    EXPECT_TRUE(audio) << probe;
  }
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

}  // namespace
}  // namespace engine
