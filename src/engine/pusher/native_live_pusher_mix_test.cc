// Mixed video and audio streams: their state rules, the textures the engine makes for them,
// the ownership of the host's blocks (the sanitizer reports a block freed twice or never), and
// a picture and a tone pushed with a camera push to nginx on loopback, found again in the
// decoded recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pusher_records/media_frame.h"
#include "engine/pusher/engine_pipeline_fixture.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/video_render_plugin.h"
#include "testing/music_files.h"

namespace engine {
namespace {

using testing_util::EngineInitTest;
using testing_util::EnginePreviewTest;
using testing_util::EnginePushTest;

constexpr int32_t kSide = 64;
constexpr uint8_t kY = 120, kU = 100, kV = 160;  // an in-gamut brownish orange
constexpr int kRate = 48000;
constexpr double kToneHz = 1000.0;

// A malloc'ed I420 picture of one colour, as the host hands it over.
uint8_t* OneColourPicture() {
  auto* block = static_cast<uint8_t*>(std::malloc(kSide * kSide * 3 / 2));
  std::memset(block, kY, kSide * kSide);
  std::memset(block + kSide * kSide, kU, kSide * kSide / 4);
  std::memset(block + kSide * kSide * 5 / 4, kV, kSide * kSide / 4);
  return block;
}

// `frames` stereo frames of the tone from frame `first` on, malloc'ed.
int16_t* ToneBlock(int64_t first, int frames) {
  auto* block = static_cast<int16_t*>(std::malloc(frames * 2 * sizeof(int16_t)));
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / kRate;
    block[2 * i] = block[2 * i + 1] =
        static_cast<int16_t>(12000 * std::sin(2 * M_PI * kToneHz * t));
  }
  return block;
}

avcore::CustomVideoStreamInfo Stream(int32_t format) {
  avcore::CustomVideoStreamInfo request;
  request.width = kSide;
  request.height = kSide;
  request.fps = 25;
  request.format = format;
  request.x = 0.25f;
  request.y = 0.25f;
  request.w = 0.5f;
  request.h = 0.5f;
  request.adjust = true;
  return request;
}

TEST_F(EnginePreviewTest, MixedVideoNeedsAPreviewAndItsTextureGoesWithIt) {
  pusher_->InputMixVideoStreamData(1, OneColourPicture(), kSide * kSide * 3 / 2, 0, kSide, kSide,
                                   kSide, 0);
  EXPECT_EQ(logs_.Count("InputMixVideoStreamData return invalid state"), 1);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(pusher_->AddMixVideoStream(Stream(avcore::kImageFormatI420)), kErrInvalidState);
  EXPECT_EQ(logs_.Count("AddMixVideoStream return invalid state"), 1);
  // Mirroring needs only the initialisation.
  EXPECT_EQ(pusher_->MixVideoMirror(1, true), 0);
  ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
  Settle();

  const int32_t first = pusher_->AddMixVideoStream(Stream(avcore::kImageFormatI420));
  ASSERT_GE(first, 0);
  const std::shared_ptr<avcore::CustomVideoPlugin> custom = pusher_->custom_video_;
  ASSERT_NE(custom, nullptr);
  const int32_t textured = pusher_->AddMixVideoStream(Stream(avcore::kImageFormatTexture2D));
  ASSERT_GE(textured, 0);
  EXPECT_NE(textured, first);
  EXPECT_EQ(pusher_->custom_video_, custom);
  ASSERT_EQ(pusher_->mix_textures_.count(textured), 1u);
  EXPECT_GT(pusher_->mix_textures_[textured], 0u);
  EXPECT_EQ(pusher_->mix_textures_.count(first), 0u);
  EXPECT_EQ(pusher_->MixVideoChangePosition(first, 0.1f, 0.1f, 0.3f, 0.3f), 0);
  EXPECT_EQ(pusher_->MixVideoMirror(first, false), 0);

  pusher_->RemoveMixVideoStream(textured);
  EXPECT_TRUE(pusher_->mix_textures_.empty());
  EXPECT_EQ(logs_.Count("[VideoRender]delete texture"), 1);
  pusher_->RemoveMixVideoStream(first);
  // A frame for a removed stream is dropped and its block released by the plugin.
  pusher_->InputMixVideoStreamData(first, OneColourPicture(), kSide * kSide * 3 / 2, 1, kSide,
                                   kSide, kSide, 0);
  custom->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
}

TEST_F(EngineInitTest, MixedAudioTakesOnly16BitPcmAndDropsInputOfUnknownSources) {
  config_.audioOnly = true;
  EXPECT_EQ(pusher_->AddMixAudioStream(1, kRate, 2), kErrInvalidState);
  EXPECT_EQ(logs_.Count("AddMixAudioStream return invalid param"), 1);
  EXPECT_FALSE(pusher_->InputMixAudioStreamData(1, ToneBlock(0, 960), 3840, 0));
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(pusher_->StartPreview(nullptr, 0, 0, true), 0);
  EXPECT_EQ(pusher_->AddMixAudioStream(2, kRate, 2), kErrInvalidState);
  const int32_t source = pusher_->AddMixAudioStream(1, kRate, 2);
  ASSERT_GT(source, 0);
  ASSERT_EQ(pusher_->mix_audio_streams_.count(source), 1u);
  EXPECT_EQ(pusher_->mix_audio_streams_[source].sample_rate, kRate);
  EXPECT_EQ(pusher_->mix_audio_streams_[source].channels, 2);
  EXPECT_TRUE(pusher_->InputMixAudioStreamData(source, ToneBlock(0, 960), 3840, 0));
  EXPECT_FALSE(pusher_->InputMixAudioStreamData(source + 1, ToneBlock(0, 960), 3840, 0));
  pusher_->RemoveMixAudioStream(source);
  EXPECT_EQ(pusher_->mix_audio_streams_.count(source), 0u);
  EXPECT_FALSE(pusher_->audio_process_->RemoveAudioSource(source));
  EXPECT_FALSE(pusher_->InputMixAudioStreamData(source, ToneBlock(0, 960), 3840, 0));
}

// Mean of a plane over a rectangle.
double Mean(const uint8_t* plane, int stride, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += plane[y * stride + x];
  return sum / ((x1 - x0) * (y1 - y0));
}

// The last picture of the recording holds the mixed one-colour picture in its rectangle: from a
// quarter of the width and height, half the width wide, and as high as the square picture needs
// at that width.
void ExpectLastPictureMixed(const std::string& recording, int width, int height) {
  const std::string raw = recording + ".yuv";
  rtmp_test::RunCommand("ffmpeg -v error -y -i '" + recording +
                        "' -an -pix_fmt yuv420p -f rawvideo '" + raw + "' </dev/null 2>&1");
  const std::string frames = morvo_testing::ReadFile(raw);
  std::remove(raw.c_str());
  const size_t frame_size = static_cast<size_t>(width) * height * 3 / 2;
  ASSERT_GE(frames.size(), frame_size);
  const auto* last = reinterpret_cast<const uint8_t*>(frames.data()) +
                     (frames.size() / frame_size - 1) * frame_size;
  const int x0 = width / 4, x1 = width * 3 / 4;
  const int y0 = height / 4, y1 = y0 + (x1 - x0);
  constexpr int kIn = 8;
  EXPECT_NEAR(Mean(last, width, x0 + kIn, y0 + kIn, x1 - kIn, y1 - kIn), kY, 8);
  const uint8_t* u = last + width * height;
  const uint8_t* v = u + width * height / 4;
  EXPECT_NEAR(Mean(u, width / 2, (x0 + kIn) / 2, (y0 + kIn) / 2, (x1 - kIn) / 2, (y1 - kIn) / 2),
              kU, 8);
  EXPECT_NEAR(Mean(v, width / 2, (x0 + kIn) / 2, (y0 + kIn) / 2, (x1 - kIn) / 2, (y1 - kIn) / 2),
              kV, 8);
}

// A camera push to nginx with a mixed one-colour picture stream.
class MixedPicturePushTest : public EnginePushTest {
 protected:
  // Starts the push and, once it has sent video, adds the stream: its id in `video`.
  void PushWithAMixedPicture(int32_t* video) {
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(pusher_->StartPreview(&layer_, 64, 48, true), 0);
    Settle();
    ASSERT_EQ(pusher_->StartPush(Url().c_str(), true), 0);
    // Audio goes out behind the first key frame, which comes after the encoder's start-up.
    ASSERT_TRUE(FeedUntil([&] { return Sent().video_packets_sent >= 1; }));
    *video = pusher_->AddMixVideoStream(Stream(avcore::kImageFormatI420));
    ASSERT_GE(*video, 0);
  }
  avcore::RtmpPushStatistics& Sent() { return pusher_->rtmp_pusher_->statistics(); }
};

// A one-colour picture in a rectangle and a tone over a silent microphone, with a camera push.
TEST_F(MixedPicturePushTest, AMixedPictureAndToneArePushedInTheirPlaces) {
  platform::VirtualAudioIo::SetSource(std::make_shared<platform::SilenceSource>());
  int32_t video = -1;
  ASSERT_NO_FATAL_FAILURE(PushWithAMixedPicture(&video));
  const int32_t audio = pusher_->AddMixAudioStream(1, kRate, 2);
  ASSERT_GT(audio, 0);

  // Three seconds in real time: a camera frame, a mixed picture, two device cycles and 40 ms
  // of tone every 40 ms.
  const auto start = std::chrono::steady_clock::now();
  int64_t tone_frames = 0;
  for (int i = 1; i <= 75; ++i) {
    Produce();
    const int64_t pts = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    pusher_->InputMixVideoStreamData(video, OneColourPicture(), kSide * kSide * 3 / 2, pts, kSide,
                                     kSide, kSide, 0);
    for (int block = 0; block < 4; ++block, tone_frames += 480) {
      EXPECT_TRUE(pusher_->InputMixAudioStreamData(audio, ToneBlock(tone_frames, 480), 1920, pts));
    }
    platform::VirtualAudioIo::Tick(2);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
  }
  EXPECT_EQ(pusher_->StopPush(), 0);
  pusher_->task_queue()->Flush(true, true);
  server_.WaitForSessionsToEnd();

  const std::vector<int16_t> pcm = testing_util::RecordedAudio(server_.recording(), kRate);
  ASSERT_GT(pcm.size(), static_cast<size_t>(kRate)) << server_.recording();
  EXPECT_GE(testing_util::ToneRatio(pcm, kRate, kToneHz), 10.0);

  ExpectLastPictureMixed(server_.recording(), config_.width, config_.height);
  pusher_->RemoveMixVideoStream(video);
  pusher_->RemoveMixAudioStream(audio);
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

// A mixed picture the host gives once, while the push is paused, is pushed in its place after
// the resume, as one given while pushing is.
TEST_F(MixedPicturePushTest, AMixedPictureGivenOnceWhilePausedIsPushedAfterTheResume) {
  int32_t video = -1;
  ASSERT_NO_FATAL_FAILURE(PushWithAMixedPicture(&video));
  ASSERT_EQ(pusher_->Pause(), 0);
  pusher_->task_queue()->Flush(true, true);
  const int64_t pts = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  pusher_->InputMixVideoStreamData(video, OneColourPicture(), kSide * kSide * 3 / 2, pts, kSide,
                                   kSide, kSide, 0);
  // The picture has reached the render while the push is still paused.
  pusher_->custom_video_->GetTaskQueue()->Flush(true, true);
  pusher_->video_render_->GetTaskQueue()->Flush(true, true);
  ASSERT_EQ(pusher_->Resume(true), 0);
  const int64_t resumed = Sent().video_packets_sent;
  ASSERT_TRUE(FeedUntil([&] { return Sent().video_packets_sent >= resumed + 10; }));
  EXPECT_EQ(pusher_->StopPush(), 0);
  pusher_->task_queue()->Flush(true, true);
  server_.WaitForSessionsToEnd();
  ExpectLastPictureMixed(server_.recording(), config_.width, config_.height);
  pusher_->RemoveMixVideoStream(video);
  EXPECT_EQ(pusher_->StopPreview(), 0);
  pusher_->task_queue()->Flush(true, true);
  EXPECT_EQ(pusher_->UnInit(), 0);
}

}  // namespace
}  // namespace engine
