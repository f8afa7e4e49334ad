// The engine over the real plugins and the Linux stand-ins: initialisation builds the capture
// graph, the preview carries camera frames to the render plugin's headless layer, captured
// audio reaches the process plugin, failures are undone, and a push reaches nginx with its
// RTMP module on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "core/core_test_util.h"
#include "engine/pusher/decoded_recording.h"
#include "engine/pusher/engine_pipeline_fixture.h"
#include "render/png_test_util.h"
#include "render/video_render_context.h"
#include "rtmp/publish_answer_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"
#include "testing/reconstruction_recorder/reconstruction_recorder.h"

namespace engine {
namespace {

using platform::VirtualAudioIo;
using testing_util::EngineInitTest;
using testing_util::EnginePreviewTest;
using testing_util::EnginePushTest;
using testing_util::EventHost;
using testing_util::MeanRgb;
using testing_util::Rgb;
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

// A refused connection fails the start with the code of the pusher's connect-failure event and
// leaves no push, since that pusher would neither send nor reconnect; it is logged at error
// severity. The RTMP pusher's queue limit follows frame rate and GOP with a floor of 100.
TEST_F(EnginePreviewTest, ARefusedTransportStartIsLoggedAndTheQueueLimitFollowsTheGop) {
  rtc::LogCaptureForTest errors(kLogFileSinkId, rtc::kLogError);
  config_.fps = 25;
  config_.videoGOPSize = 2;
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  // Port 1 on loopback refuses the connection at once.
  EXPECT_EQ(pusher_->StartPush("rtmp://127.0.0.1:1/live/secret-key", true),
            static_cast<int32_t>(avcore::kRtmpEventStartConnectFailed));
  EXPECT_FALSE(pusher_->Pushing());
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
  EXPECT_EQ(pusher_->StartPush("rtmp://127.0.0.1:1/live/secret-key", true),
            static_cast<int32_t>(avcore::kRtmpEventStartConnectFailed));
  EXPECT_EQ(pusher_->config()->gopFrameLimit, 121);
  EXPECT_EQ(pusher_->config()->pusherFps, 30);
  EXPECT_EQ(pusher_->StopPush(), 0);
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

// A requested reconnect holds the engine queue for its whole sequence, which waits between
// its attempts: a stop, or a teardown, from the host ends the sequence instead of queueing
// behind it.
TEST_F(EnginePreviewTest, AStopOrTeardownEndsARequestedReconnect) {
  config_.connectRetryCount = 2;
  config_.connectRetryInterval = 20000;
  for (const bool teardown : {false, true}) {
    SCOPED_TRACE(teardown ? "teardown" : "stop");
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
    // The server takes the publish and drops it at once: the push runs, disconnected.
    rtmp_test::PublishAnswerServer server(rtmp_test::PublishAnswerServer::Answer::kStartThenClose);
    const std::string target = server.Url("a");
    const char* url = target.c_str();
    ASSERT_EQ(pusher_->StartPush(url, true), 0);
    const int sequences = logs_.Count("MORVO_PUSHER_EVENT_PUSH_RECONNECT_START");
    ASSERT_EQ(pusher_->ReconnectPush(url, false), 0);
    ASSERT_TRUE(WaitFor(
        [&] { return logs_.Count("MORVO_PUSHER_EVENT_PUSH_RECONNECT_START") > sequences; }));
    std::future<void> done = std::async(std::launch::async, [&] {
      if (teardown) {
        EXPECT_EQ(pusher_->UnInit(), 0);
      } else {
        EXPECT_EQ(pusher_->StopPush(), 0);
        EXPECT_FALSE(pusher_->Pushing());
        EXPECT_EQ(pusher_->UnInit(), 0);
      }
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.wait();
  }
}

// A start queued just before a teardown reaches its connect only after the teardown's abort,
// with the RTMP plugin made by that start or kept from an earlier one: the abort holds for
// that connect too, which ends at the interrupt instead of waiting out its time-out against a
// server that never answers.
TEST_F(EnginePreviewTest, ATeardownAbortsTheConnectOfAStartQueuedBeforeIt) {
  int port = 0;
  const int silent = rtmp_test::ListenOnLoopback(&port);  // never accepts: no answer comes
  ASSERT_GE(silent, 0);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/a";
  for (const bool earlier_start : {false, true}) {
    SCOPED_TRACE(earlier_start ? "plugin kept from an earlier start" : "plugin made by the start");
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
    if (earlier_start) {
      // Port 1 on loopback refuses the connection at once.
      EXPECT_NE(pusher_->StartPush("rtmp://127.0.0.1:1/live/a", true), 0);
      ASSERT_NE(pusher_->rtmp_pusher_, nullptr);
    } else {
      ASSERT_EQ(pusher_->rtmp_pusher_, nullptr);
    }
    // Without the tick, only the start and the teardown queue tasks while the queue is held.
    pusher_->task_queue()->StopLooperTask(pusher_->looper_id_);
    pusher_->task_queue()->Flush(true, true);
    const int stops = logs_.Count("RtmpPusher rtmp stop");
    const int timeouts = logs_.Count("RtmpPusher rtmp timeout");
    avcore::testing_util::Blocker blocker;
    blocker.BlockOn(*pusher_->task_queue());
    ASSERT_EQ(pusher_->StartPush(url.c_str(), false), 0);
    EXPECT_EQ(pusher_->task_queue()->GetCommandTaskSize(), 1);
    std::future<int32_t> teardown =
        std::async(std::launch::async, [&] { return pusher_->UnInit(); });
    // The teardown has aborted and waits behind the start.
    EXPECT_TRUE(WaitFor([&] { return pusher_->task_queue()->GetCommandTaskSize() == 2; }));
    blocker.Release();
    EXPECT_EQ(teardown.get(), 0);
    EXPECT_GT(logs_.Count("RtmpPusher rtmp stop"), stops);
    EXPECT_EQ(logs_.Count("RtmpPusher rtmp timeout"), timeouts);
  }
  close(silent);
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
  if (!testing_util::HaveFfprobe()) MORVO_SKIP_OR_FAIL_IN_CI() << "ffprobe is not installed";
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

    std::string probe;
    const std::vector<testing_util::ProbedStream> streams =
        testing_util::ProbeStreams(server_.recording(), &probe);
    ASSERT_EQ(streams.size(), 2u) << probe;
    bool video = false, audio = false;
    for (const testing_util::ProbedStream& stream : streams) {
      if (stream.codec == "h264") {
        video = true;
        EXPECT_EQ(stream.width, 368);
        EXPECT_EQ(stream.height, 640);
        // Every frame the pusher sent was recorded.
        EXPECT_GE(stream.frames, sent * 9 / 10) << probe;
#if !defined(MORVO_WITH_ASAN) && !defined(MORVO_WITH_TSAN)
        // Real time is only asserted without the sanitizers, which slow the pipeline several
        // times over on a busy machine.
        EXPECT_GE(stream.frames, frames * 9 / 10) << probe;
#else
        std::printf("recorded %d of %d frames expected at %d fps\n", stream.frames, frames, fps);
#endif
      } else if (stream.codec == "aac") {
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

// The coded-frame tags of an FLV recording: timestamp and whether the frame holds an IDR slice
// (NAL units with 4-byte lengths, as the pusher's sequence header says).
struct RecordedFrame {
  int64_t timestamp_ms;
  bool idr;
};

std::vector<RecordedFrame> RecordedFrames(const std::string& recording) {
  std::vector<RecordedFrame> frames;
  for (const rtmp_test::FlvTag& tag : rtmp_test::ReadFlvTags(recording)) {
    // Video, AVC, a coded frame (not the sequence header); 5 bytes before the NAL units.
    if (tag.type != 9 || tag.body.size() < 5 || (tag.body[0] & 0x0F) != 7 || tag.body[1] != 1) {
      continue;
    }
    bool idr = false;
    for (size_t at = 5; at + 4 < tag.body.size();) {
      const size_t size = (size_t{tag.body[at]} << 24) | (size_t{tag.body[at + 1]} << 16) |
                          (size_t{tag.body[at + 2]} << 8) | tag.body[at + 3];
      idr = idr || (tag.body[at + 4] & 0x1F) == 5;
      at += 4 + size;
    }
    frames.push_back({tag.timestamp, idr});
  }
  return frames;
}

// While the push cannot send -- the server gone, the reconnection under way and then failed --
// the render still shows the preview but draws and reads back nothing for the encoder, which
// encodes nothing. A reconnect from the host brings the server's recording back, from a key
// frame; after a stop, a new push sends video again.
TEST_F(EnginePushTest, APushThatCannotSendNeitherReadsBackNorEncodesUntilItReconnects) {
  config_.connectRetryCount = 1;  // one attempt, a second after the loss
  config_.connectRetryInterval = 500;
  ASSERT_EQ(Init(), 0);
  layer_.SetWatched(true);  // its presents show that frames still reach the render
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  Settle();
  ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
  const avcore::RtmpPushStatistics& sent = pusher_->rtmp_pusher_->statistics();
  ASSERT_TRUE(FeedUntil([&] { return sent.video_packets_sent >= 3; }));
  avcore::VideoRenderPlugin& render = *pusher_->video_render_;
  avcore::VideoEncoderPlugin& encoder = *pusher_->video_encoder_;
  const auto output_frames = [&] {
    return render.Invoke("OutputFrames",
                         [&] { return static_cast<int32_t>(render.context().framesOut); });
  };

  server_.Stop();
  for (const uint32_t state :
       {avcore::kRtmpEventReconnectStart, avcore::kRtmpEventReconnectFailed}) {
    SCOPED_TRACE(state == avcore::kRtmpEventReconnectStart ? "reconnecting" : "failed");
    ASSERT_TRUE(FeedUntil([&] { return host_.Count(state) >= 1; }));
    // Frames already on their way when the push found the loss are left out.
    const int32_t settled = layer_.present_count() + 3;
    ASSERT_TRUE(FeedUntil([&] { return layer_.present_count() >= settled; }));
    const int32_t output = output_frames();
    const int64_t encoded = encoder.GetEncoderRealtimeInfo().frames;
    const int32_t presented = layer_.present_count();
    ASSERT_TRUE(FeedUntil([&] { return layer_.present_count() >= presented + 10; }));
    EXPECT_EQ(output_frames() - output, 0);
    EXPECT_EQ(encoder.GetEncoderRealtimeInfo().frames - encoded, 0);
  }

  std::string why;
  ASSERT_TRUE(server_.Launch(&why)) << why;
  const int64_t video_before = sent.video_packets_sent;
  ASSERT_EQ(pusher_->ReconnectPush(Url().c_str(), false), 0);
  ASSERT_TRUE(FeedUntil([&] { return host_.Count(avcore::kRtmpEventReconnectSuccess) == 1; }));
  const auto reconnected = std::chrono::steady_clock::now();
  ASSERT_TRUE(FeedUntil([&] { return sent.video_packets_sent > video_before; }));
  std::printf("first video sent %lld ms after the reconnection\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - reconnected)
                                         .count()));
  ASSERT_TRUE(FeedUntil([&] { return sent.video_packets_sent >= video_before + 3; }));
  const std::vector<RecordedFrame> frames = RecordedFrames(server_.recording());
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames[0].idr);

  // Failed once more, the push is stopped: the next one sends video from its start.
  server_.Stop();
  ASSERT_TRUE(FeedUntil([&] { return host_.Count(avcore::kRtmpEventReconnectFailed) == 2; }));
  EXPECT_EQ(pusher_->StopPush(), 0);
  ASSERT_TRUE(server_.Launch(&why)) << why;
  ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
  const int64_t at_start = sent.video_packets_sent;
  ASSERT_TRUE(FeedUntil([&] { return sent.video_packets_sent >= at_start + 3; }));
  EXPECT_EQ(pusher_->StopPush(), 0);
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

// The platform and the software encoder take turns while pushing: the first frame of every
// turn is an IDR picture, the recording decodes across the switches, and the software
// encoder's pictures equal its reconstruction.
TEST_F(EnginePushTest, EachSwitchBetweenThePlatformAndTheSoftwareEncoderStartsWithAKeyFrame) {
  morvo_testing::ReconstructionRecorder recorder;
  config_.width = 368;
  config_.height = 640;
  config_.fps = 20;
  config_.encoderMode = 0;  // the platform encoder first
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  Settle();
  ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
  ASSERT_TRUE(FeedUntil([&] { return host_.Count(avcore::kRtmpEventPushStarted) == 1; }));
  const avcore::RtmpPushStatistics& sent = pusher_->rtmp_pusher_->statistics();
  avcore::VideoEncoderPlugin& encoder = *pusher_->video_encoder_;
  for (int turn = 0; turn < 4; ++turn) {
    SCOPED_TRACE(turn);
    const int32_t software = turn % 2;
    if (turn > 0) {
      ASSERT_EQ(encoder.SwitchEncoderType(software ? avbase::kVideoEncoderSoftware
                                                   : avbase::kVideoEncoderHardware),
                0);
    }
    const int64_t before = sent.video_packets_sent;
    ASSERT_TRUE(FeedUntil([&] {
      return encoder.GetEncoderRealtimeInfo().software == software &&
             sent.video_packets_sent >= before + 15;
    }));
  }
  EXPECT_EQ(pusher_->StopPush(), 0);
  pusher_->task_queue()->Flush(true, true);
  server_.WaitForSessionsToEnd();

  const testing_util::DecodedRecording rec = testing_util::DecodeRecording(server_.recording());
  EXPECT_EQ(rec.error, "");
  EXPECT_EQ(rec.error_lines, 0);
  EXPECT_EQ(rec.damaged_pictures, 0);
  const std::vector<RecordedFrame> frames = RecordedFrames(server_.recording());
  // Pictures pair with the coded frames in order: neither encoder reorders frames.
  ASSERT_EQ(rec.pictures.size(), frames.size());

  // Which recorded frames the software encoder coded, by timestamp.
  const std::vector<morvo_testing::ReconstructedFrame> coded = recorder.Frames();
  std::vector<int64_t> encoded, recorded;
  for (const morvo_testing::ReconstructedFrame& frame : coded)
    encoded.push_back(frame.timestamp_ms);
  for (const RecordedFrame& frame : frames) recorded.push_back(frame.timestamp_ms);
  const std::vector<int> pairs = testing_util::PairTimestamps(recorded, encoded);
  int turns = 0, compared = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Frames of the two encoders never interleave.
    if (i > 0) {
      EXPECT_GE(frames[i].timestamp_ms, frames[i - 1].timestamp_ms) << "frame " << i;
    }
    const bool software = pairs[i] >= 0;
    if (i == 0 || software != (pairs[i - 1] >= 0)) {
      ++turns;
      EXPECT_TRUE(frames[i].idr) << "frame " << i << " at " << frames[i].timestamp_ms << " ms, "
                                 << (software ? "software" : "platform");
    }
    if (software) {
      ++compared;
      EXPECT_EQ(recorder.Read(coded[static_cast<size_t>(pairs[i])]), rec.pictures[i].Planes())
          << "picture " << i << " at " << recorded[i] << " ms";
    }
  }
  EXPECT_EQ(turns, 4);
  EXPECT_GE(compared, 10);
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

// A Y4M file for the camera stand-in at the camera size of a 368x640 push: flat areas that
// differ from left to right in the upper half, so a watermark and a mirror show plainly there,
// and noise that changes every frame in the lower half, so the encoder spends what its bitrate
// allows. Set as the camera file while it lives.
class ScopedCameraFile {
 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 640;
  static constexpr int kFrames = 8;

  explicit ScopedCameraFile(const std::string& path) : path_(path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fprintf(file, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", kWidth, kHeight);
    std::mt19937 random(7);
    constexpr int kChroma = kWidth / 2 * kHeight / 2;
    for (int f = 0; f < kFrames; ++f) {
      std::vector<uint8_t> y(kWidth * kHeight), uv(2 * kChroma, 128);
      for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
          const bool block = row >= 40 && row < 160 && col >= 264 && col < 408;
          y[row * kWidth + col] = row >= kHeight / 2 ? static_cast<uint8_t>(16 + random() % 220)
                                  : block            ? 235
                                  : col < kWidth / 3 ? 40
                                                     : 170;
        }
      }
      // The lower half of both chroma planes.
      for (int plane = 0; plane < 2; ++plane) {
        for (int i = kChroma / 2; i < kChroma; ++i) {
          uv[plane * kChroma + i] = static_cast<uint8_t>(64 + random() % 128);
        }
      }
      std::fprintf(file, "FRAME\n");
      std::fwrite(y.data(), 1, y.size(), file);
      std::fwrite(uv.data(), 1, uv.size(), file);
    }
    ok_ = std::fclose(file) == 0;
    setenv("MORVO_CAMERA_FILE", path.c_str(), 1);
  }
  ~ScopedCameraFile() {
    unsetenv("MORVO_CAMERA_FILE");
    std::remove(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Mean absolute luma difference of `a` and `b` (mirrored left to right when `mirror`) over
// whole rows [y0, y1).
double LumaDifference(const testing_util::DecodedPicture& a, const testing_util::DecodedPicture& b,
                      bool mirror, int y0, int y1) {
  double sum = 0;
  for (int row = y0; row < y1; ++row) {
    for (int col = 0; col < a.width; ++col) {
      sum += std::abs(a.Y(col, row) - b.Y(mirror ? b.width - 1 - col : col, row));
    }
  }
  return sum / (static_cast<double>(y1 - y0) * a.width);
}

// Mean bytes of the recorded video packets [first, last).
double MeanPacketBytes(const testing_util::DecodedRecording& rec, size_t first, size_t last) {
  double bytes = 0;
  for (size_t i = first; i < last; ++i) bytes += rec.video_packets[i].second;
  return bytes / static_cast<double>(last - first);
}

// Controls used while pushing, checked in what nginx recorded: a watermark PNG shows at its
// place and nothing else changes; the push mirror flips the camera picture; a lower maximum
// bitrate lowers the encoder's output rate; mute silences the audio; a camera switch keeps the
// push going.
TEST_F(EnginePushTest, ControlsWhilePushingShowInTheRecording) {
#if defined(MORVO_WITH_TSAN)
  // Its rate windows need the pipeline near real time; ThreadSanitizer slows it tenfold, to
  // minutes for this test. The controls' threading is checked by the tests above and the
  // camera-control tests.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  const std::string dir = server_.recording().substr(0, server_.recording().rfind('/'));
  ScopedCameraFile camera_file(dir + "/camera.y4m");
  ASSERT_TRUE(camera_file.ok());
  // A 69x48 PNG in four colours, shown 138x96: the placement keeps its aspect.
  constexpr int kMarkW = 69, kMarkH = 48;
  const Rgb kQuadrants[4] = {{220, 40, 40}, {40, 200, 40}, {40, 40, 220}, {230, 230, 230}};
  const std::string mark = dir + "/mark.png";
  std::vector<uint8_t> rgba;
  for (int row = 0; row < kMarkH; ++row) {
    for (int col = 0; col < kMarkW; ++col) {
      const Rgb& c = kQuadrants[(row >= kMarkH / 2) * 2 + (col >= (kMarkW + 1) / 2)];
      rgba.insert(rgba.end(), {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                               static_cast<uint8_t>(c.b), 255});
    }
  }
  ASSERT_TRUE(avcore::WritePng(mark, kMarkW, kMarkH, PNG_FORMAT_RGBA, rgba));
  constexpr int kW = 368, kH = 640;
  // Centre (0.3, 0.2), size 0.375 x 0.15 of the picture: [41, 179) x [80, 176).
  constexpr int kMarkX0 = 41, kMarkY0 = 80, kMarkX1 = 179, kMarkY1 = 176;
  config_.width = kW;
  config_.height = kH;
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  Settle();
  ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
  avcore::RtmpPushStatistics& sent = pusher_->rtmp_pusher_->statistics();
  // Frame by frame: a busy machine slows the pipeline, but each frame comes within the cap.
  auto feed_frames = [&](int64_t count) {
    const int64_t until = sent.video_packets_sent + count;
    while (sent.video_packets_sent < until) {
      const int64_t next = sent.video_packets_sent + 1;
      if (!FeedUntil([&] { return sent.video_packets_sent >= next; })) return false;
    }
    return true;
  };
  // The bitrate control keeps the encoder between the bounds: narrow ones make its rate plain.
  pusher_->SetMinVideoBitrate(1000);
  ASSERT_TRUE(feed_frames(15));
  pusher_->AddWaterMark(mark.c_str(), 0.375f, 0.15f, 0.3f, 0.2f);
  ASSERT_TRUE(feed_frames(15));
  // Mirrored by default; the mirror goes off.
  ASSERT_TRUE(pusher_->config()->pushMirror);
  pusher_->SetPushMirror(false);
  ASSERT_TRUE(feed_frames(25));
  const int64_t at_bitrate = sent.video_packets_sent;
  pusher_->SetMinVideoBitrate(200);
  pusher_->SetMaxVideoBitrate(250);
  pusher_->task_queue()->Flush(true, false);  // the bounds are set on the engine queue
  EXPECT_EQ(pusher_->config()->minBitrate, 200);
  EXPECT_EQ(pusher_->config()->maxBitrate, 250);
  ASSERT_TRUE(feed_frames(80));
  const int64_t at_mute = sent.audio_packets_sent;
  EXPECT_EQ(pusher_->SetMute(true), 0);
  const int32_t position = pusher_->config()->cameraPosition;
  EXPECT_EQ(pusher_->SwitchCamera(), 0);
  EXPECT_EQ(pusher_->config()->cameraPosition, 1 - position);
  const int64_t at_switch = sent.video_packets_sent;
  ASSERT_TRUE(feed_frames(25));
  ASSERT_TRUE(FeedUntil([&] { return sent.audio_packets_sent >= at_mute + 40; }));
  EXPECT_EQ(host_.Count(avcore::kRtmpEventPushStopped), 0);
  EXPECT_EQ(pusher_->StopPush(), 0);
  pusher_->task_queue()->Flush(true, true);
  server_.WaitForSessionsToEnd();
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);

  const testing_util::DecodedRecording rec = testing_util::DecodeRecording(server_.recording());
  ASSERT_EQ(rec.error, "");
  ASSERT_GE(rec.pictures.size(), static_cast<size_t>(at_switch + 20));
  for (const testing_util::DecodedPicture& p : rec.pictures) {
    ASSERT_EQ(p.width, kW);
    ASSERT_EQ(p.height, kH);
  }

  // The watermark: a picture whose four quadrants match the PNG's colours, away from their
  // edges, where the first pictures show none.
  auto marked = [&](const testing_util::DecodedPicture& p) {
    const int half_w = (kMarkX1 - kMarkX0) / 2, half_h = (kMarkY1 - kMarkY0) / 2;
    for (int q = 0; q < 4; ++q) {
      const int x0 = kMarkX0 + (q % 2) * half_w, y0 = kMarkY0 + (q / 2) * half_h;
      const Rgb c = MeanRgb(p, x0 + 10, y0 + 10, x0 + half_w - 10, y0 + half_h - 10);
      if (std::abs(c.r - kQuadrants[q].r) > 24 || std::abs(c.g - kQuadrants[q].g) > 24 ||
          std::abs(c.b - kQuadrants[q].b) > 24) {
        return false;
      }
    }
    return true;
  };
  const testing_util::DecodedPicture& before = rec.pictures[5];
  EXPECT_FALSE(marked(before));
  size_t first_marked = 0;
  while (first_marked < rec.pictures.size() && !marked(rec.pictures[first_marked])) {
    ++first_marked;
  }
  ASSERT_LT(first_marked, rec.pictures.size()) << "no picture shows the watermark";
  const testing_util::DecodedPicture& with_mark = rec.pictures[first_marked];
  // Nothing else changed in the still upper half: the rows above and below the watermark,
  // and the columns right of it.
  EXPECT_LT(LumaDifference(with_mark, before, false, 0, kMarkY0 - 8), 4);
  EXPECT_LT(LumaDifference(with_mark, before, false, kMarkY1 + 8, kH / 2 - 16), 4);
  double right = 0;
  for (int row = kMarkY0; row < kMarkY1; ++row) {
    for (int col = kMarkX1 + 8; col < kW; ++col) {
      right += std::abs(with_mark.Y(col, row) - before.Y(col, row));
    }
  }
  EXPECT_LT(right / ((kMarkY1 - kMarkY0) * (kW - kMarkX1 - 8)), 4);

  // The mirror: outside the watermark's rows every picture is the first one or its mirror
  // image, first the one then the other, and the watermark stays where it is.
  const int kRows[2][2] = {{0, kMarkY0 - 8}, {kMarkY1 + 8, kH / 2 - 16}};
  auto difference = [&](const testing_util::DecodedPicture& p, bool mirror) {
    double sum = 0;
    for (const auto& rows : kRows) sum += LumaDifference(p, before, mirror, rows[0], rows[1]);
    return sum / 2;
  };
  ASSERT_GT(difference(before, true), 30);  // the picture is far from symmetric
  size_t first_mirrored = rec.pictures.size();
  for (size_t i = 0; i < rec.pictures.size(); ++i) {
    SCOPED_TRACE(i);
    const double plain = difference(rec.pictures[i], false);
    const double mirrored = difference(rec.pictures[i], true);
    EXPECT_LT(std::min(plain, mirrored), 12) << plain << " " << mirrored;
    if (mirrored < plain && first_mirrored == rec.pictures.size()) first_mirrored = i;
    EXPECT_EQ(mirrored < plain, i >= first_mirrored);
  }
  EXPECT_GT(first_mirrored, first_marked);
  EXPECT_LT(first_mirrored, rec.pictures.size());
  EXPECT_TRUE(marked(rec.pictures.back()));

  // The bitrate: recorded packets follow the sent count. The encoder budgets each frame at the
  // configured frame rate, which the sanitizer build does not keep up with, so the rate is
  // taken per frame. From between 1000 and 1500 kbit/s the bounds go to between 200 and 250,
  // and within a second the encoder follows, without a key frame for the change.
  ASSERT_GE(rec.video_packets.size(), static_cast<size_t>(at_bitrate + 80));
  const double fps = pusher_->config()->fps;
  const double kbps_before = MeanPacketBytes(rec, at_bitrate - 30, at_bitrate) * 8 * fps / 1000;
  const double kbps_after =
      MeanPacketBytes(rec, at_bitrate + 30, at_bitrate + 75) * 8 * fps / 1000;
  EXPECT_GT(kbps_before, 500);
  EXPECT_LT(kbps_after, 250 * 2) << kbps_before << " kbit/s before";
  EXPECT_LT(kbps_after, kbps_before * 0.6) << kbps_before << " kbit/s before";

  // The key frames: only those the key-frame interval gives over the recording's span, one
  // more for the push start; the bitrate changes above cost none. A key frame for a change
  // would come sooner than the interval after the one before it.
  ASSERT_EQ(rec.video_key_packets.size(), rec.video_packets.size());
  EXPECT_TRUE(rec.video_key_packets.front());
  const int gop_s = pusher_->config()->videoGOPSize;
  ASSERT_GT(gop_s, 0);
  int key_frames = 0, early = 0;
  int64_t last_key_ms = 0;
  for (size_t i = 0; i < rec.video_packets.size(); ++i) {
    if (!rec.video_key_packets[i]) continue;
    const int64_t at_ms = rec.video_packets[i].first;
    if (key_frames > 0 && at_ms - last_key_ms < gop_s * 1000 * 9 / 10) ++early;
    last_key_ms = at_ms;
    ++key_frames;
  }
  const double span_s = (rec.video_packets.back().first - rec.video_packets.front().first) / 1000.0;
  const int allowed = static_cast<int>(span_s / gop_s) + 1 + 1;
  std::printf("%d key frames (%d sooner than the interval) in %zu video packets over %.2f s, "
              "one every %d s: at most %d\n",
              key_frames, early, rec.video_packets.size(), span_s, gop_s, allowed);
  EXPECT_LE(key_frames, allowed);
  EXPECT_LE(early, 1);

  // Mute: the tone before it, silence after it (audio packets follow the sent count too). A
  // loaded machine shifts both ways: the capture may insert silent blocks before the call, and
  // what the pipeline held at the call still comes out loud after it; the last blocks, fed well
  // after it, are silent.
  ASSERT_GE(rec.audio_peaks.size(), static_cast<size_t>(at_mute + 40));
  EXPECT_GT(*std::max_element(rec.audio_peaks.begin(), rec.audio_peaks.begin() + at_mute), 0.05f);
  EXPECT_LT(*std::max_element(rec.audio_peaks.end() - 10, rec.audio_peaks.end()), 0.001f);
}

}  // namespace
}  // namespace engine
