// Stream mode over the real plugins: the lifecycle's states and results, the push's refusals
// and undo, the host inputs' drop and ownership rules, and host frames and PCM pushed to
// nginx on loopback and read back with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/packet.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "core/consume_notifier.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "engine/pusher/engine_test_util.h"
#include "engine/pusher/native_live_pusher.h"
#include "logging/log_printf.h"
#include "platform/gl/egl_context.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/plugin_test_util.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_sharp_process_plugin.h"
#include "rtmp/nginx_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"
#include "testing/scoped_process_state.h"

namespace engine {
namespace {

using testing_util::EventRecorder;
using testing_util::OpenPusher;

constexpr int kPcmBlockMs = 10;

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A malloc'ed block for the engine to take over.
struct Block {
  uint8_t* data;
  int32_t size;
};

// An I420 picture whose gradient moves with `index`.
Block I420Picture(int32_t width, int32_t height, int index) {
  const int32_t size = width * height * 3 / 2;
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) block[y * width + x] = static_cast<uint8_t>(x + y + index);
  }
  std::memset(block + width * height, 128, static_cast<size_t>(size - width * height));
  return {block, size};
}

// `samples` interleaved 16-bit samples of a quiet tone.
Block PcmBlock(int32_t samples) {
  auto* block = static_cast<int16_t*>(std::malloc(static_cast<size_t>(samples) * 2));
  for (int32_t i = 0; i < samples; ++i) block[i] = static_cast<int16_t>((i % 64) * 64 - 2048);
  return {reinterpret_cast<uint8_t*>(block), samples * 2};
}

void SendVideo(NativeLivePusher* pusher, Block block, int64_t pts, int32_t width, int32_t height) {
  pusher->InputStreamVideoData(block.data, block.size, pts, width, height, width, 0);
}
bool SendAudio(NativeLivePusher* pusher, Block block, int32_t rate, int32_t channels, int64_t pts) {
  return pusher->InputStreamAudioData(block.data, block.size, rate, channels, pts);
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { pusher_ = std::make_unique<OpenPusher>(); }
  void TearDown() override { pusher_.reset(); }

  int32_t Init() { return pusher_->InitStream(config_, &EventRecorder::Callback, &events_); }
  // Runs `body` on the engine queue.
  void OnQueue(const std::function<void()>& body) {
    pusher_->task_queue()->InvokeInternal(rtc::Location("test", "test"), body);
  }
  bool Pushing() const { return pusher_->pushing_; }
  // An RTMP pusher plugin over a peer that accepts everything, in the engine's holder: the
  // push reuses it.
  std::shared_ptr<avcore::RtmpPusherPlugin> HoldAcceptingPusher() {
    auto plugin = testing_util::MakeRtmpPusher(&pusher_->micro_core_);
    std::atomic_store(&pusher_->rtmp_pusher_, plugin);
    return plugin;
  }

  morvo_testing::ScopedProcessStateForTest process_state_;
  avcore::testing_util::LogLines logs_;
  avcore::LivePusherConfig config_;
  EventRecorder events_;
  std::unique_ptr<OpenPusher> pusher_;
};

TEST_F(StreamTest, InitStreamBuildsTheStreamGraphAndRefusesASecondStart) {
  EXPECT_EQ(pusher_->InitStream(config_, nullptr, &events_), kErrInvalidParam);
  EXPECT_EQ(logs_.Count("InitStream initial with empty callback"), 1);
  config_.audioEncoderProfile = 23;
  config_.audioSample = 48000;
  ASSERT_EQ(Init(), 0);
  // The initialised event reached the host before InitStream returned.
  EXPECT_EQ(events_.CountNow(kEventInitialized), 1);
  EXPECT_EQ(pusher_->state(), kStateInitialized);
  EXPECT_EQ(pusher_->config()->audioSample, 44100);
  EXPECT_EQ(pusher_->config()->videoEncodingWidht, config_.width);
  // Host audio and no shared GL context: neither a device nor a render plugin.
  EXPECT_FALSE(pusher_->audio_device_);
  EXPECT_FALSE(pusher_->video_render_);
  ASSERT_TRUE(pusher_->custom_video_ && pusher_->audio_process_ && pusher_->video_sharp_);
  // audio process -> audio encoder, custom video -> sharpen -> video encoder.
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), 3u);

  // The callback is checked first, then the state; neither changes the plugins.
  const auto custom = pusher_->custom_video_;
  EXPECT_EQ(pusher_->InitStream(config_, nullptr, &events_), kErrInvalidParam);
  EXPECT_EQ(Init(), kErrInvalidState);
  EXPECT_EQ(logs_.Count("InitVideoStream return invalid state"), 1);
  EXPECT_EQ(pusher_->custom_video_, custom);
}

// Tests that need the GL stand-in.
class StreamGlTest : public StreamTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!platform::EglAvailable(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << "no EGL display: " << why;
    StreamTest::SetUp();
  }
};

TEST_F(StreamGlTest, OperationsCheckTheirState) {
  EXPECT_EQ(pusher_->StartPreviewStream(nullptr, 0, 0, false), kErrInvalidState);
  EXPECT_EQ(pusher_->StartPushStream("rtmp://127.0.0.1/live/key"), kErrInvalidState);
  EXPECT_EQ(logs_.Count("StartPushStream return invalid state: init=0, pushing=0"), 1);
  pusher_->DestroyStream();
  EXPECT_EQ(logs_.Count("DestroyStream return invalid state"), 1);

  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(pusher_->StopPreviewStream(), kErrInvalidState);
  EXPECT_EQ(logs_.Count("StopPreviewStream return invalid param"), 1);
  EXPECT_EQ(pusher_->StopPushStream(), kErrInvalidState);
  EXPECT_EQ(logs_.Count("StopPushStream return invalid state"), 1);
  EXPECT_EQ(pusher_->StartPushStream(nullptr), kErrInvalidParam);
  EXPECT_EQ(logs_.Count("StartPushStream return invalid param"), 1);

  // A preview without a view makes the render plugin and routes the host's video through it.
  ASSERT_EQ(pusher_->StartPreviewStream(nullptr, 0, 0, false), 0);
  EXPECT_EQ(pusher_->state(), kStatePreviewing);
  EXPECT_EQ(events_.TakeCodes(pusher_->task_queue()).back(), kEventPreviewStarted);
  ASSERT_TRUE(pusher_->video_render_);
  // audio process -> encoder, custom video -> render -> sharpen -> video encoder.
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), 4u);
  EXPECT_EQ(pusher_->StartPreviewStream(nullptr, 0, 0, false), kErrInvalidState);
  EXPECT_EQ(pusher_->StopPreviewStream(), 0);
  EXPECT_EQ(pusher_->state(), kStateInitialized);

  // Destroyed while previewing: the render's GL context goes with the engine's release (the
  // leak checker would see it otherwise).
  ASSERT_EQ(pusher_->StartPreviewStream(nullptr, 0, 0, false), 0);
  pusher_->DestroyStream();
  EXPECT_EQ(logs_.Count("uninit return invalid state"), 0);
  EXPECT_EQ(pusher_->state(), kStateCreated);
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), 0u);
  // The engine stays initialised: the host makes a new one.
  EXPECT_EQ(Init(), kErrInvalidState);
}

// Removing a mixed video stream takes only ids AddMixVideoStream gave out: id 0 is the host's
// main picture, which a removal used to unregister for good, so the push carried no video.
TEST_F(StreamGlTest, RemovingAMixedStreamLeavesTheMainPictureAndUnknownIdsAlone) {
  config_.videoFormat = avcore::kImageFormatI420;
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreviewStream(nullptr, 0, 0, false), 0);
  avcore::CustomVideoStreamInfo request;
  request.width = 64;
  request.height = 64;
  request.fps = 25;
  request.format = avcore::kImageFormatI420;
  request.w = 0.5f;
  request.h = 0.5f;
  const int32_t mixed = pusher_->AddMixVideoStream(request);
  ASSERT_GT(mixed, 0);
  // Registered streams answer a resolution update.
  const auto registered = [&](int32_t id) {
    return pusher_->custom_video_->UpdateResolution(id, 64, 64) == 0;
  };
  for (const int32_t unknown : {0, -1, mixed + 1}) {
    SCOPED_TRACE(unknown);
    pusher_->RemoveMixVideoStream(unknown);
    EXPECT_TRUE(registered(0));
    EXPECT_TRUE(registered(mixed));
  }
  pusher_->RemoveMixVideoStream(mixed);
  EXPECT_FALSE(registered(mixed));
  EXPECT_TRUE(registered(0));
  pusher_->DestroyStream();
}

// Stream mode changes the size from the host's input threads while the engine queue sets up the
// render from it (ThreadSanitizer saw the size written there as the render read it).
TEST_F(StreamGlTest, SizeChangesFromAHostThreadMeetPreviewsSafely) {
  config_.videoFormat = avcore::kImageFormatI420;
  ASSERT_EQ(Init(), 0);
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int i = 0; !done; ++i) pusher_->ChangeResolution(320 + (i % 2) * 16, 240);
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(pusher_->StartPreviewStream(nullptr, 0, 0, false), 0);
    ASSERT_EQ(pusher_->StopPreviewStream(), 0);
  }
  done = true;
  host.join();
  pusher_->ChangeResolution(640, 360);
  int32_t width = 0;
  OnQueue([&] { width = pusher_->config()->videoEncodingWidht; });
  EXPECT_EQ(width, 640);
}

// The render is set up without a preview; its GL context goes with the engine's release.
TEST_F(StreamGlTest, ASharedContextBringsTheRenderPluginAndATextureForTextureInput) {
  config_.requireGLSharedContext = true;
  config_.videoFormat = avcore::kImageFormatTexture2D;
  ASSERT_EQ(Init(), 0);
  ASSERT_TRUE(pusher_->video_render_);
  EXPECT_EQ(pusher_->render_inited_, 1);
  EXPECT_GT(pusher_->custom_video_->GetTextureId(0), 0);
  // audio process -> encoder, custom video -> render -> sharpen -> video encoder.
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), 4u);
  EXPECT_EQ(events_.CountNow(kEventRenderContextCreated), 1);
}

// Stopping the preview of a push through the canvas used the camera-mode stop, which left the
// canvas set up: the next push's canvas was then never initialised and carried no picture.
TEST_F(StreamGlTest, StoppingThePreviewOfACanvasPushLetsTheNextPushSetUpItsCanvas) {
  config_.orientaion = 1;
  config_.useSharpForScreenPush = false;
  ASSERT_EQ(Init(), 0);
  HoldAcceptingPusher();
  ASSERT_EQ(pusher_->StartPushStream("rtmp://127.0.0.1/live/key"), 0);
  ASSERT_TRUE(pusher_->video_canvas_);
  EXPECT_EQ(pusher_->render_inited_, 1);
  // audio process -> audio encoder -> pusher, custom video -> canvas -> video encoder -> pusher.
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), 5u);

  EXPECT_EQ(pusher_->StopPreviewStream(), 0);
  EXPECT_FALSE(Pushing());
  EXPECT_EQ(pusher_->render_inited_, 0);
  ASSERT_EQ(pusher_->StartPushStream("rtmp://127.0.0.1/live/key"), 0);
  EXPECT_EQ(pusher_->render_inited_, 1);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(events_.CountNow(kEventRenderContextCreated), 2);
}

// A URL of another scheme made no pusher and still reported success.
TEST_F(StreamTest, OnlyRtmpUrlsStartAPush) {
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(pusher_->StartPushStream("rtsp://127.0.0.1/live/secret-key"), kErrInvalidParam);
  EXPECT_EQ(logs_.Count("url is not rtmp or lumo: "), 1);
  EXPECT_EQ(logs_.Count("secret-key"), 0);
  EXPECT_FALSE(Pushing());
  EXPECT_FALSE(pusher_->rtmp_pusher_);
  EXPECT_EQ(pusher_->state(), kStateInitialized);
}

// A failing video encoder: the transport never connects, its initialisation is undone along
// with the audio encoder, and the host gets a failure of its own result codes.
TEST_F(StreamTest, AFailingEncoderUndoesTheTransportAndTheAudioEncoder) {
  config_.width = 328;  // a size without a quality row keeps the configured frame rate
  config_.height = 200;
  config_.fps = 0;  // refused by the video encoder
  ASSERT_EQ(Init(), 0);
  const auto pusher = HoldAcceptingPusher();
  EXPECT_EQ(pusher_->StartPushStream("rtmp://127.0.0.1/live/key"), -1);
  EXPECT_EQ(logs_.Count("StartPushStream return "), 1);
  EXPECT_EQ(logs_.Count("StartRtmp, result="), 0);
  EXPECT_FALSE(Pushing());
  EXPECT_FALSE(pusher->connected());
  EXPECT_NE(pusher->status(), avcore::RtmpPusherPlugin::kStatusPushing);
  EXPECT_EQ(logs_.Count("unInitRtmp, result="), 1);
  EXPECT_EQ(logs_.Count("UninitAudioEncoder result "), 1);
}

// A server that refuses the connection: the start answers the code of the pusher's
// connect-failure event, logged at error severity without the key, and is undone with the
// encoders, so the next start is taken.
TEST_F(StreamTest, ARefusedConnectionUndoesTheStartAndTheNextIsTaken) {
  rtc::LogCaptureForTest errors(kLogFileSinkId, rtc::kLogError);
  ASSERT_EQ(Init(), 0);
  // Port 1 on loopback refuses the connection at once.
  EXPECT_EQ(pusher_->StartPushStream("rtmp://127.0.0.1:1/live/secret-key"),
            static_cast<int32_t>(avcore::kRtmpEventStartConnectFailed));
  EXPECT_FALSE(Pushing());
  EXPECT_EQ(pusher_->state(), kStateInitialized);
  EXPECT_EQ(errors.Count("StartRtmp failed, result="), 1);
  EXPECT_EQ(errors.Count("secret-key"), 0);
  EXPECT_EQ(logs_.Count("unInitRtmp, result="), 1);
  EXPECT_EQ(logs_.Count("UninitAudioEncoder result "), 1);
  EXPECT_EQ(logs_.Count("UninitVideoEncoder result "), 1);

  const auto pusher = HoldAcceptingPusher();
  ASSERT_EQ(pusher_->StartPushStream("rtmp://127.0.0.1/live/key"), 0);
  EXPECT_TRUE(Pushing());
  EXPECT_TRUE(pusher->connected());
  EXPECT_EQ(pusher_->StopPushStream(), 0);
}

// Without a render plugin at 720x1280: the size and rotation rules, state 2 dropping, and one
// mixer source for the host's audio.
TEST_F(StreamTest, InputsFollowTheDropAndOwnershipRules) {
  ASSERT_EQ(Init(), 0);
  platform::PixelBuffer* buffer =
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12VideoRange, 1280, 720);
  const int32_t bpr = static_cast<int32_t>(buffer->BytesPerRow(0));
  const int32_t strides[4] = {bpr, bpr / 2, 0, 0};

  // State 2: everything is dropped and freed (leaks would show under the leak checker).
  buffer->Retain();
  pusher_->InputStreamPixelBuffer(buffer, 1280, 720, strides, 0, 90);
  EXPECT_EQ(buffer->RetainCount(), 1);
  SendVideo(pusher_.get(), I420Picture(720, 1280, 0), 0, 720, 1280);
  EXPECT_FALSE(SendAudio(pusher_.get(), PcmBlock(1920), 48000, 2, 0));
  pusher_->InputEncodedVideoData(static_cast<uint8_t*>(std::malloc(16)), 16, 0, 0, 5, 720, 1280);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(logs_.Count("InputStreamPixelBuffer return invalid state"), 1);
  EXPECT_EQ(logs_.Count("InputStreamVideoData return invalid state"), 1);
  EXPECT_EQ(logs_.Count("InputStreamAudioData return invalid state"), 1);
  EXPECT_EQ(logs_.Count("InputEncodedVideoData return invalid state"), 1);
  EXPECT_EQ(pusher_->stream_input_.external_audio_source(), -1);

  OnQueue([&] { pusher_->state_ = kStatePreviewing; });
  avcore::TaskQueueMonitor& custom = *pusher_->custom_video_->GetTaskQueue()->monitor();
  // Frames that reached the custom video plugin since the last call.
  const auto delivered = [&] {
    pusher_->task_queue()->Flush(true, true);
    pusher_->custom_video_->GetTaskQueue()->Flush(true, true);
    return custom.GetCountDelta(avcore::kTaskRowVideo, avcore::kConsumeTaken);
  };
  delivered();
  struct BufferCase {
    int32_t width, height, rotation;
    bool sent;
  };
  const BufferCase kBuffers[] = {
      {1280, 720, 45, false}, {1280, 720, 90, true}, {640, 360, 45, true}};
  for (const BufferCase& c : kBuffers) {
    SCOPED_TRACE(c.rotation * 10000 + c.width);
    buffer->Retain();
    pusher_->InputStreamPixelBuffer(buffer, c.width, c.height, strides, 1000, c.rotation);
    EXPECT_EQ(delivered(), c.sent ? 1 : 0);
    // Released by the engine or, once it took it over, by the video pipeline.
    EXPECT_TRUE(WaitFor([&] { return buffer->RetainCount() == 1; }));
  }
  buffer->Release();

  // Raw blocks must have the encoding size.
  SendVideo(pusher_.get(), I420Picture(720, 1280, 1), 2000, 720, 1280);
  EXPECT_EQ(delivered(), 1);
  SendVideo(pusher_.get(), I420Picture(640, 480, 2), 3000, 640, 480);
  EXPECT_EQ(delivered(), 0);

  // 3840 bytes of stereo PCM are 960 samples per channel; one mixer source serves every block.
  EXPECT_TRUE(SendAudio(pusher_.get(), PcmBlock(1920), 48000, 2, 0));
  EXPECT_EQ(logs_.Count("audioFrame: len:3840, sampleRate:48000, channels:2, sampleCount:960"), 1);
  const int32_t source = pusher_->stream_input_.external_audio_source();
  EXPECT_GE(source, 0);
  EXPECT_TRUE(SendAudio(pusher_.get(), PcmBlock(1920), 48000, 0, 10000));
  EXPECT_EQ(logs_.Count("channels:0, sampleCount:0"), 1);
  EXPECT_EQ(pusher_->stream_input_.external_audio_source(), source);
}

// Removing a mixed audio stream takes only ids AddMixAudioStream gave out: the host's own sound
// has a mixer source too, which a removal of its id used to take away, silencing the push.
TEST_F(StreamTest, RemovingAMixedAudioStreamLeavesTheHostsSoundAlone) {
  config_.audioFromExternal = true;
  ASSERT_EQ(Init(), 0);
  OnQueue([&] { pusher_->state_ = kStatePreviewing; });
  EXPECT_TRUE(SendAudio(pusher_.get(), PcmBlock(1920), 48000, 2, 0));
  const int32_t own = pusher_->stream_input_.external_audio_source();
  ASSERT_GE(own, 0);
  const int32_t mixed = pusher_->AddMixAudioStream(1, 48000, 2);
  ASSERT_GE(mixed, 0);
  for (const int32_t unknown : {own, -1, mixed + 1}) pusher_->RemoveMixAudioStream(unknown);
  pusher_->RemoveMixAudioStream(mixed);
  // Only a source still in the mixer can be removed now.
  EXPECT_FALSE(pusher_->audio_process_->RemoveAudioSource(mixed));
  EXPECT_TRUE(pusher_->audio_process_->RemoveAudioSource(own));
}

// First PCM blocks from several host threads at once: they share one mixer source for the
// host's sound; a second one would be mixed in beside it and never fed.
TEST_F(StreamTest, FirstPcmBlocksFromSeveralThreadsAddOneSource) {
  config_.audioFromExternal = true;
  ASSERT_EQ(Init(), 0);
  OnQueue([&] { pusher_->state_ = kStatePreviewing; });
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      SendAudio(pusher_.get(), PcmBlock(1920), 48000, 2, 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(logs_.Count("type:2 scene:"), 1);
  EXPECT_GE(pusher_->stream_input_.external_audio_source(), 0);
}

// Without a render, host pictures are checked against the encoding size on the host's threads
// while another host thread changes that size through the engine queue.
TEST_F(StreamTest, HostPicturesMeetSizeChangesFromAnotherThread) {
  ASSERT_EQ(Init(), 0);
  OnQueue([&] { pusher_->state_ = kStatePreviewing; });
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    for (int i = 0; !done; ++i) pusher_->ChangeResolution(i % 2 ? 720 : 360, i % 2 ? 1280 : 640);
  });
  platform::PixelBuffer* buffer =
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12VideoRange, 640, 360);
  const int32_t bpr = static_cast<int32_t>(buffer->BytesPerRow(0));
  const int32_t strides[4] = {bpr, bpr / 2, 0, 0};
  for (int i = 0; i < 50; ++i) {
    SendVideo(pusher_.get(), I420Picture(360, 640, i), i * 1000, 360, 640);
    buffer->Retain();
    pusher_->InputStreamPixelBuffer(buffer, 640, 360, strides, i * 1000, 45);
    const Block mixed = I420Picture(360, 640, i);
    pusher_->InputMixVideoStreamData(1, mixed.data, mixed.size, i * 1000, 360, 640, 360, 0);
  }
  done = true;
  resizer.join();
  pusher_->task_queue()->Flush(true, true);
  EXPECT_TRUE(WaitFor([&] { return buffer->RetainCount() == 1; }));
  buffer->Release();
}

TEST_F(StreamTest, EncodedVideoGoesStraightToThePusher) {
  ASSERT_EQ(Init(), 0);
  const auto pusher = HoldAcceptingPusher();
  ASSERT_EQ(pusher_->StartPushStream("rtmp://127.0.0.1/live/key"), 0);
  ASSERT_TRUE(pusher->connected());
  avcore::TaskQueueMonitor& monitor = *pusher->GetTaskQueue()->monitor();
  const auto reports = [&] {
    pusher->GetTaskQueue()->Flush(true, true);
    return monitor.GetCountDelta(avcore::kTaskRowVideo, avcore::kConsumeTaken) +
           monitor.GetCountDelta(avcore::kTaskRowVideo, avcore::kConsumeNotTaken);
  };
  reports();
  auto* block = static_cast<uint8_t*>(std::malloc(64));
  std::memset(block, 0, 64);
  pusher_->InputEncodedVideoData(block, 64, 40000, 40000, avcore::kPacketKindVideoKeyFrame, 720,
                                 1280);
  EXPECT_EQ(reports(), 1);
  EXPECT_EQ(pusher_->StopPushStream(), 0);
  EXPECT_FALSE(Pushing());
}

// Host frames and PCM for ten seconds in real time, pushed to nginx and read back; a second
// push after a stop still carries both; DestroyStream leaves the engine for release.
class StreamPushTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    if (!testing_util::HaveFfprobe()) MORVO_SKIP_OR_FAIL_IN_CI() << "ffprobe is not installed";
    std::string why;
    if (!testing_util::StartNginx(&server_, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  }

  // `seconds` of frames at 25 per second with the matching 10 ms PCM blocks, on a steady
  // schedule; the number of frames sent.
  int Feed(int seconds) {
    const int frames = kFps * seconds;
    const int32_t samples = config_.audioSample * kPcmBlockMs / 1000 * config_.audioChannel;
    const auto start = std::chrono::steady_clock::now();
    int blocks = 0;
    for (int i = 0; i < frames; ++i) {
      const int64_t pts_us = int64_t{i} * 1000000 / kFps;
      SendVideo(pusher_.get(), I420Picture(config_.width, config_.height, i), pts_us, config_.width,
                config_.height);
      for (const int due = (i + 1) * 1000 / kFps / kPcmBlockMs; blocks < due; ++blocks) {
        SendAudio(pusher_.get(), PcmBlock(samples), config_.audioSample, config_.audioChannel,
                  int64_t{blocks} * kPcmBlockMs * 1000);
      }
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(int64_t{i + 1} * 1000000 / kFps));
    }
    return frames;
  }

  void PushAfterARefusedStart(int32_t encoder_mode);

  static constexpr int kFps = 25;
  rtmp_test::NginxServer server_;
};

TEST_F(StreamPushTest, HostFramesAndPcmArePushedToTheServer) {
  config_.width = 320;
  config_.height = 240;
  config_.fps = kFps;
  config_.videoFormat = avcore::kImageFormatI420;
  config_.audioFromExternal = true;
  ASSERT_EQ(Init(), 0);
  const std::string url = testing_util::NginxUrl(server_);
  ASSERT_EQ(pusher_->StartPushStream(url.c_str()), 0);
  EXPECT_EQ(pusher_->state(), kStatePreviewing);
  EXPECT_EQ(pusher_->StartPushStream(url.c_str()), kErrAlreadyPushing);
  ASSERT_TRUE(WaitFor([&] { return events_.CountNow(avcore::kRtmpEventPushStarted) == 1; }));

  const int64_t fed_frames = Feed(10);
  // A loaded machine (or ThreadSanitizer) slows the pipeline below real time and the pusher
  // drops frames by design: what it sent must be recorded, and most of what was fed sent.
  const int64_t sent_frames = pusher_->rtmp_pusher_->statistics().video_packets_sent;
  EXPECT_GE(sent_frames, fed_frames / 4);
  const int64_t expected_frames = std::min<int64_t>(fed_frames, sent_frames);
  EXPECT_EQ(pusher_->StopPushStream(), 0);
  server_.WaitForSessionsToEnd();
  std::string probe;
  const std::vector<testing_util::ProbedStream> streams =
      testing_util::ProbeStreams(server_.recording(), &probe);
  ASSERT_EQ(streams.size(), 2u) << probe;
  // AAC frames of 1024 samples over the ten seconds.
  const int audio_frames = config_.audioSample * 10 / 1024;
  for (const testing_util::ProbedStream& stream : streams) {
    if (stream.codec == "h264") {
      EXPECT_EQ(stream.width, 320);
      EXPECT_EQ(stream.height, 240);
      EXPECT_GE(stream.frames, expected_frames * 9 / 10) << probe;
    } else {
      EXPECT_EQ(stream.codec, "aac") << probe;
      EXPECT_GE(stream.frames, audio_frames * 9 / 10) << probe;
    }
  }

  // The stop unlinked the processed audio from its encoder; the next push links it again.
  ASSERT_EQ(pusher_->StartPushStream(url.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return events_.CountNow(avcore::kRtmpEventPushStarted) == 2; }));
  const avcore::RtmpPushStatistics& sent = pusher_->rtmp_pusher_->statistics();
  const int64_t audio_before = sent.audio_packets_sent;
  const int64_t video_before = sent.video_packets_sent;
  Feed(2);
  // What was fed last may still be on its way through a slowed pipeline.
  EXPECT_TRUE(WaitFor([&] { return sent.audio_packets_sent > audio_before + 20; }));
  EXPECT_TRUE(WaitFor([&] { return sent.video_packets_sent > video_before + 10; }))
      << sent.video_packets_sent - video_before << " pictures sent";

  // Destroying while pushing stops the push first.
  pusher_->DestroyStream();
  EXPECT_EQ(pusher_->state(), kStateCreated);
  EXPECT_FALSE(Pushing());
  EXPECT_EQ(Init(), kErrInvalidState);
}

// A start taken at once after a refused one while the host's pictures keep coming, as the public
// pusher runs it (the viewless preview stopped with the refused start and begun again). The
// pictures reach the encoder while the transport connects: its first key frame then went
// nowhere, and the push's own request, turned down as too soon after it, left the push
// dropping every picture until the encoder's next key frame, 0.6 s later. The push's first
// picture is a key frame sent at once, from the platform encoder and from the software one.
void StreamPushTest::PushAfterARefusedStart(int32_t encoder_mode) {
  config_.width = 320;
  config_.height = 240;
  config_.fps = 20;
  config_.videoFormat = avcore::kImageFormatI420;
  config_.audioFromExternal = true;
  config_.encoderMode = encoder_mode;
  ASSERT_EQ(Init(), 0);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const int32_t samples = config_.audioSample * kPcmBlockMs / 1000 * config_.audioChannel;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t block = 0; feeding; ++block) {
      const int64_t pts_us = block * kPcmBlockMs * 1000;
      if (block % (1000 / config_.fps / kPcmBlockMs) == 0) {
        SendVideo(pusher_.get(),
                  I420Picture(config_.width, config_.height, static_cast<int>(block)), pts_us,
                  config_.width, config_.height);
      }
      SendAudio(pusher_.get(), PcmBlock(samples), config_.audioSample, config_.audioChannel,
                pts_us);
      std::this_thread::sleep_until(start + std::chrono::microseconds(pts_us + kPcmBlockMs * 1000));
    }
  });
  ASSERT_EQ(pusher_->StartPreviewStream(nullptr, 0, 0, false), 0);
  EXPECT_EQ(pusher_->StartPushStream("rtmp://127.0.0.1:1/live/refused"),
            static_cast<int32_t>(avcore::kRtmpEventStartConnectFailed));
  EXPECT_EQ(pusher_->StopPreviewStream(), 0);
  ASSERT_EQ(pusher_->StartPreviewStream(nullptr, 0, 0, false), 0);
  ASSERT_EQ(pusher_->StartPushStream(testing_util::NginxUrl(server_).c_str()), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t encoded = pusher_->video_encoder_->GetEncoderRealtimeInfo().frames;
  const int64_t sent = pusher_->rtmp_pusher_->statistics().video_packets_sent;
  EXPECT_EQ(pusher_->StopPushStream(), 0);
  feeding = false;
  feeder.join();
  server_.WaitForSessionsToEnd();
  // The coded pictures recorded: timestamps, and whether each is a key frame.
  std::vector<int64_t> times;
  std::vector<bool> keys;
  for (const rtmp_test::FlvTag& tag : rtmp_test::ReadFlvTags(server_.recording())) {
    if (tag.type != 9 || tag.body.size() < 5 || tag.body[1] != 1) continue;
    times.push_back(tag.timestamp);
    keys.push_back((tag.body[0] >> 4) == 1);
  }
  ASSERT_FALSE(times.empty());
  EXPECT_TRUE(keys.front());
  // A picture may still be on its way when the figures are read.
  EXPECT_GE(sent + 2, encoded);
  std::printf("%lld of %lld encoded pictures sent, %zu recorded over %lld ms\n",
              static_cast<long long>(sent), static_cast<long long>(encoded), times.size(),
              static_cast<long long>(times.back() - times.front() + 1000 / config_.fps));
}

TEST_F(StreamPushTest, APushAfterARefusedStartSendsAKeyFrameAtOnceFromThePlatformEncoder) {
  PushAfterARefusedStart(0);
}

TEST_F(StreamPushTest, APushAfterARefusedStartSendsAKeyFrameAtOnceFromTheSoftwareEncoder) {
  PushAfterARefusedStart(1);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A stream-mode lumo push: a configured 32000 Hz is raised to 44100 before the encoder starts,
// the lumo pusher fills its slot of the plugin list and takes the encoders' links, and the
// stop undoes them and uninitialises it. No server answers here, so no trace id comes.
TEST_F(StreamTest, LumoPushRaisesTheSampleRateAndLinksTheLumoPusher) {
  config_.audioSample = 32000;
  ASSERT_EQ(Init(), 0);
  const size_t links = pusher_->micro_core_.GetLinkCount();
  ASSERT_EQ(
      pusher_->StartPushStream("lumo://127.0.0.1:9/live/secret-key@sfu_ip=127.0.0.1&sfu_port=9"),
      0);
  EXPECT_TRUE(Pushing());
  EXPECT_EQ(pusher_->config()->audioSample, 44100);
  ASSERT_TRUE(pusher_->lumo_pusher_);
  EXPECT_FALSE(pusher_->rtmp_pusher_);
  EXPECT_EQ(pusher_->GetPluginList()[8].get(), pusher_->lumo_pusher_.get());
  EXPECT_EQ(pusher_->lumo_pusher_->context()->status, 1);
  // The audio and video encoders now feed the lumo pusher.
  EXPECT_EQ(pusher_->micro_core_.GetLinkCount(), links + 2);
  EXPECT_EQ(pusher_->GetTraceId(), "");
  EXPECT_EQ(logs_.Count("secret-key"), 0);
  EXPECT_EQ(pusher_->StopPushStream(), 0);
  EXPECT_FALSE(Pushing());
  EXPECT_EQ(pusher_->lumo_pusher_->context()->status, 0);
  // The encoders' links to the lumo pusher are gone (the stop also parts the inputs from the
  // encoders, as for RTMP).
  EXPECT_LE(pusher_->micro_core_.GetLinkCount(), links);
}

// A lumo push encodes AAC-LC in ADTS whatever profile the configuration names: the first
// packets the audio encoder hands on carry ADTS headers with the LC profile.
TEST_F(StreamTest, LumoPushEncodesAacLcInAdtsWhateverTheProfile) {
  for (const int32_t profile : {2, 5, 29}) {
    SCOPED_TRACE(profile);
    pusher_ = std::make_unique<OpenPusher>();
    config_.audioEncoderProfile = profile;
    config_.audioSample = 48000;
    config_.audioChannel = 1;
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(pusher_->StartPushStream("lumo://127.0.0.1:9/live/key@sfu_ip=127.0.0.1&sfu_port=9"),
              0);
    ASSERT_TRUE(pusher_->lumo_pusher_);
    // The encoder's output goes to a sink instead of the lumo pusher.
    auto sink = std::make_shared<avcore::testing_util::SinkPlugin>(&pusher_->micro_core_, 20);
    sink->Init();
    ASSERT_EQ(pusher_->micro_core_.UnLinkSourceDest(pusher_->audio_encoder_, pusher_->lumo_pusher_,
                                                    nullptr),
              0);
    ASSERT_EQ(pusher_->micro_core_.LinkSourceDest(pusher_->audio_encoder_, sink, nullptr), 0);
    const int32_t samples = 48000 * kPcmBlockMs / 1000;
    for (int block = 0; block < 50; ++block) {
      SendAudio(pusher_.get(), PcmBlock(samples), 48000, 1, int64_t{block} * kPcmBlockMs * 1000);
    }
    std::shared_ptr<avcore::AudioPacket> frame;
    WaitFor([&] {
      for (const auto& item : sink->Items()) {
        auto packet = std::dynamic_pointer_cast<avcore::AudioPacket>(item);
        if (packet && packet->kind == avcore::kPacketKindAudio && packet->size >= 7) {
          frame = packet;
          return true;
        }
      }
      return false;
    });
    ASSERT_TRUE(frame);
    const uint8_t* adts = frame->payload;
    EXPECT_EQ(adts[0], 0xff);
    EXPECT_EQ(adts[1] & 0xf6, 0xf0);      // sync word, layer 0
    EXPECT_EQ(adts[2] >> 6, 1);           // object type 2 (LC) minus one
    EXPECT_EQ((adts[2] >> 2) & 0x0f, 3);  // 48000 Hz
    pusher_->micro_core_.UnLinkSourceDest(pusher_->audio_encoder_, sink, nullptr);
    EXPECT_EQ(pusher_->StopPushStream(), 0);
    sink->UnInit();
  }
}

}  // namespace
}  // namespace engine
