// Stream mode of the pusher: what it hands the engine for each kind of host input (seen through
// the engine tap), the frame repeater stepped by hand, the sample-buffer utilities, and host
// frames pushed to nginx on loopback and read back with ffprobe.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include <utility>
#include <vector>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_test_util.h"
#include "api/morvo_push_reporter.h"
#include "api/morvo_stream_engine_call.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "common/pusher_records/video_encoder_records.h"
#include "common/video/video_encoder/component/video_toolbox/video_toolbox_encoder.h"
#include "engine/pusher/decoded_recording.h"
#include "morvo/morvo_live_push_config.h"
#include "morvo/morvo_live_transcoding_config.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/compression_session.h"
#include "platform/video_compression/sample_buffer.h"
#include "rtmp/encoded_media_for_test.h"
#include "rtmp/nginx_server_for_test.h"

namespace {

using platform::PixelBuffer;
using platform::PixelBufferPtr;
using platform::PixelFormat;
using platform::SampleBuffer;

bool WaitFor(const std::function<bool()>& done, int seconds = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Timers that fire only when the test says so.
class ManualTimers {
 public:
  struct Entry {
    int64_t interval_ms;
    std::function<void()> fire;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  class Timer : public MorvoRepeatingTimer {
   public:
    explicit Timer(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
    ~Timer() override { *alive_ = false; }

   private:
    std::shared_ptr<std::atomic<bool>> alive_;
  };

  MorvoTimerFactory Factory() {
    return [this](int64_t interval_ms, std::function<void()> fire) {
      auto alive = std::make_shared<std::atomic<bool>>(true);
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back({interval_ms, std::move(fire), alive});
      return std::unique_ptr<MorvoRepeatingTimer>(new Timer(alive));
    };
  }
  // Live timers of this interval.
  int Live(int64_t interval_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    int count = 0;
    for (const Entry& e : entries_) count += e.interval_ms == interval_ms && *e.alive;
    return count;
  }
  // Fires the newest live timer of this interval `times` times.
  void Fire(int64_t interval_ms, int times = 1) {
    std::function<void()> fire;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Entry& e : entries_) {
        if (e.interval_ms == interval_ms && *e.alive) fire = e.fire;
      }
    }
    ASSERT_TRUE(fire) << "no live timer of " << interval_ms << " ms";
    for (int i = 0; i < times; ++i) fire();
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// One call as the tap kept it.
struct SeenCall : MorvoStreamEngineCall {
  explicit SeenCall(const MorvoStreamEngineCall& call) : MorvoStreamEngineCall(call) {
    if (call.data) bytes.assign(call.data, call.data + call.size);
    data = nullptr;
    pixel_buffer = nullptr;  // released by the pusher after the call
  }
  std::vector<uint8_t> bytes;
};

// Records what the pusher hands the engine; AddMixAudioStream answers the queued results.
class EngineTap {
 public:
  MorvoLivePusherCore::StreamEngineTap Tap() {
    return [this](const MorvoStreamEngineCall& call) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.emplace_back(call);
      if (call.op == "AddMixAudioStream" && !add_results_.empty()) {
        const int32_t result = add_results_.front();
        add_results_.erase(add_results_.begin());
        return result;
      }
      return 0;
    };
  }
  std::vector<SeenCall> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(calls_);
  }
  void QueueAddResult(int32_t result) { add_results_.push_back(result); }

 private:
  std::mutex mu_;
  std::vector<SeenCall> calls_;
  std::vector<int32_t> add_results_;
};

std::shared_ptr<MorvoLivePushConfig> StreamConfig(int64_t resolution) {
  auto config = std::make_shared<MorvoLivePushConfig>(resolution);
  config->externMainStream = true;
  return config;
}

// An image sample over a new pixel buffer whose bytes count up from `seed`.
std::shared_ptr<SampleBuffer> ImageSample(PixelFormat format, int width, int height, int64_t pts_ms,
                                          int row_alignment = 64, uint8_t seed = 0) {
  PixelBufferPtr image(PixelBuffer::Create(format, width, height, row_alignment));
  image->Lock(platform::kPixelBufferLockReadWrite);
  for (int plane = 0; plane < image->PlaneCount(); ++plane) {
    const size_t size = image->BytesPerRow(plane) * static_cast<size_t>(image->PlaneHeight(plane));
    for (size_t i = 0; i < size; ++i) image->BaseAddress(plane)[i] = uint8_t(seed + plane * 50 + i);
  }
  image->Unlock(platform::kPixelBufferLockReadWrite);
  return SampleBuffer::MakeImage(image.get(), platform::MakeMediaTime(pts_ms * 90, 90000));
}

std::shared_ptr<SampleBuffer> AudioSample(std::vector<std::vector<uint8_t>> buffers, uint32_t flags,
                                          int64_t pts_ms = 40) {
  platform::AudioStreamBasicDescription description{};
  description.mSampleRate = 48000.7;
  description.mFormatFlags = flags;
  description.mChannelsPerFrame = 2;
  description.mBitsPerChannel = 16;
  return SampleBuffer::MakeAudio(description, std::move(buffers),
                                 platform::MakeMediaTime(pts_ms, 1000));
}

class StreamPusherTest : public pusher_test::PusherDirFixture {
 protected:
  void TearDown() override {
    if (pusher_) pusher_->destory();
    PusherDirFixture::TearDown();
  }

  void Make(std::shared_ptr<MorvoLivePushConfig> config, bool manual_timers = true) {
    config_ = std::move(config);
    pusher_ = MorvoLivePusherCore::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    pusher_->SetReportSinkForTesting(
        [this](int64_t, const std::map<std::string, std::string>& params) {
          std::lock_guard<std::mutex> lock(mu_);
          reports_.push_back(params.count("value") ? params.at("value") : "");
        });
    if (manual_timers) pusher_->SetTimerFactoryForTesting(timers_.Factory());
    pusher_->SetStreamEngineTapForTesting(tap_.Tap());
    pusher_->setInfoDelegate(&delegate_);
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

  // Counts the push starts the host hears.
  struct StartDelegate : MorvoLivePusherInfoDelegate {
    void onPushStarted(MorvoLivePusher*) override { ++pushes; }
    std::atomic<int> pushes{0};
  };

  ManualTimers timers_;
  EngineTap tap_;
  std::mutex mu_;
  std::vector<std::string> reports_;
  StartDelegate delegate_;
  // Takes the publish, so that a push starts there, and drops it at once.
  pusher_test::DroppingServer dropping_;
};

TEST_F(StreamPusherTest, ConstructionHandsTheExternFormatsToTheEngineAndTeardownEndsInput) {
  auto interactive = StreamConfig(MorvoLivePushResolution360P);
  interactive->livePushMode = MorvoLivePushInteractiveMode;
  EXPECT_EQ(MorvoLivePusherCore::initWithConfig(interactive), nullptr);
  auto invalid = StreamConfig(MorvoLivePushResolution360P);
  invalid->minFps = invalid->fps + 1;
  EXPECT_EQ(MorvoLivePusherCore::initWithConfig(invalid), nullptr);

  auto config = StreamConfig(MorvoLivePushResolution360P);
  config->audioEncoderProfile = MorvoLivePushAudioEncoderProfileAACLD;
  Make(config);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusInitialized);
  ASSERT_NE(pusher_->engine(), nullptr);
  EXPECT_EQ(config->audioEncoderProfile, MorvoLivePushAudioEncoderProfileAACLC);
  EXPECT_EQ(pusher_->setLiveMixTranscodingConfig(MorvoLiveTranscodingConfig()), -1);
  // Nothing previews yet: the engine refuses a mixed input.
  EXPECT_LT(pusher_->addMixAudio(1, 1, 48000), 0);

  pusher_->destory();
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusIdle);
  EXPECT_EQ(pusher_->engine(), nullptr);
  const uint8_t frame[16 * 16 * 3 / 2] = {};
  pusher_->sendVideoData(frame, 16, 16, sizeof(frame), 0, 0);
  pusher_->sendVideoSampleBuffer(ImageSample(PixelFormat::kNV12FullRange, 16, 16, 0));
  EXPECT_TRUE(tap_.Take().empty());
  EXPECT_EQ(pusher_->addMixAudio(1, 1, 48000), 0);
  EXPECT_FALSE(pusher_->inputMixAudioData(0, reinterpret_cast<int64_t>(frame), 4, 0));
}

// Input the host may give from any thread meets a destory on the host's thread: no call reaches
// the engine while it is taken away (ThreadSanitizer saw the engine read as destory freed it).
TEST_F(StreamPusherTest, InputFromAnotherThreadDuringDestory) {
  Make(StreamConfig(MorvoLivePushResolution360P));
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread feeder([&] {
    const uint8_t pcm[64] = {};
    while (!done) {
      pusher_->sendPCMData(pcm, sizeof(pcm), 48000, 1, 0);
      pusher_->inputMixAudioData(0, reinterpret_cast<int64_t>(pcm), sizeof(pcm), 0);
      ++calls;
    }
  });
  while (calls < 50) std::this_thread::yield();
  pusher_->destory();
  done = true;
  feeder.join();
  EXPECT_EQ(pusher_->engine(), nullptr);
}

TEST_F(StreamPusherTest, RawFramesAreCheckedAgainstTheirSizeAndTurnTheOutputOnRotation) {
  auto config = StreamConfig(MorvoLivePushResolutionInputSize);
  config->externVideoFormat = 5;  // I420
  Make(config);
  std::vector<uint8_t> frame(64 * 48 * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  const int32_t full = static_cast<int32_t>(frame.size());

  struct Refused {
    const uint8_t* data;
    int32_t width, height, size;
  } const kRefused[] = {
      {nullptr, 64, 48, full},   {frame.data(), 0, 48, full}, {frame.data(), 64, -1, full},
      {frame.data(), 64, 48, 0}, {frame.data(), 64, 48, -5},  {frame.data(), 64, 48, full - 1},
  };
  for (const Refused& r : kRefused) pusher_->sendVideoData(r.data, r.width, r.height, r.size, 0, 0);
  EXPECT_TRUE(tap_.Take().empty());

  pusher_->sendVideoData(frame.data(), 64, 48, full, 1000, 0);
  pusher_->sendVideoData(frame.data(), 64, 48, full, 2000, 0);
  pusher_->sendVideoData(frame.data(), 64, 48, full, 3000, 90);
  const auto calls = tap_.Take();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].op, "ChangeResolution");
  EXPECT_EQ(calls[0].width, 64);
  EXPECT_EQ(calls[0].height, 48);
  // The custom video stream describes host frames at the host's own size.
  EXPECT_EQ(calls[1].op, "ChangeCustomVideoResolution");
  EXPECT_EQ(calls[1].width, 64);
  EXPECT_EQ(calls[1].height, 48);
  EXPECT_EQ(calls[2].op, "InputStreamVideoData");
  EXPECT_EQ(calls[2].bytes, frame);
  EXPECT_EQ(calls[2].strides[0], 64);
  EXPECT_EQ(calls[2].pts, 1000);
  EXPECT_EQ(calls[3].op, "InputStreamVideoData");  // same rotation: no size change
  EXPECT_EQ(calls[4].op, "ChangeResolution");
  EXPECT_EQ(calls[4].width, 48);
  EXPECT_EQ(calls[4].height, 64);
  EXPECT_EQ(calls[5].op, "ChangeCustomVideoResolution");
  EXPECT_EQ(calls[5].width, 64);
  EXPECT_EQ(calls[5].height, 48);
  EXPECT_EQ(calls[6].rotation, 90);

  // Any other resolution pushes the configuration's size.
  config->setResolution(MorvoLivePushResolution360P);
  pusher_->sendVideoData(frame.data(), 64, 48, full, 4000, 0);
  const auto resized = tap_.Take();
  ASSERT_EQ(resized.size(), 3u);
  EXPECT_EQ(resized[0].width, 368);
  EXPECT_EQ(resized[0].height, 640);
  EXPECT_EQ(resized[1].op, "ChangeCustomVideoResolution");
  EXPECT_EQ(resized[1].width, 368);
  EXPECT_EQ(resized[1].height, 640);
}

TEST_F(StreamPusherTest, EncodedAndPcmInputRefuseEmptySizesAndPassTheBytesOn) {
  Make(StreamConfig(MorvoLivePushResolution360P));
  const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 1, 2, 3};
  pusher_->sendEncodedVideoDate(bytes.data(), 64, 48, 0, 0, 0, 1);
  pusher_->sendEncodedVideoDate(nullptr, 64, 48, 8, 0, 0, 1);
  pusher_->sendPCMData(bytes.data(), -2, 48000, 1, 0);
  pusher_->sendPCMData(nullptr, 8, 48000, 1, 0);
  EXPECT_TRUE(tap_.Take().empty());

  pusher_->sendEncodedVideoDate(bytes.data(), 64, 48, 8, 40000, 0, 1);
  pusher_->sendPCMData(bytes.data(), 8, 48000, 2, 10000);
  const auto calls = tap_.Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "InputEncodedVideoData");
  EXPECT_EQ(calls[0].bytes, bytes);
  EXPECT_EQ(calls[1].op, "InputStreamAudioData");
  EXPECT_EQ(calls[1].bytes, bytes);
  EXPECT_EQ(calls[1].channels, 2);
  EXPECT_EQ(calls[1].pts, 10000);
}

TEST_F(StreamPusherTest, SampleBuffersCarryOrientationStridesAndSetTheSizeOncePerPush) {
  auto config = StreamConfig(MorvoLivePushResolutionInputSize);
  config->orientation = MorvoLivePushOrientationLandscapeLeft;
  Make(config);
  auto first = ImageSample(PixelFormat::kNV12FullRange, 720, 1280, 1000);
  auto second = ImageSample(PixelFormat::kNV12FullRange, 720, 1280, 1040);
  pusher_->sendVideoSampleBuffer(first);
  pusher_->sendVideoSampleBuffer(second);
  // A time with timescale 0 cannot be converted.
  pusher_->sendVideoSampleBuffer(SampleBuffer::MakeImage(first->GetImageBuffer(), {}));
  const auto calls = tap_.Take();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "ChangeResolution");
  EXPECT_EQ(calls[0].width, 1280);
  EXPECT_EQ(calls[0].height, 720);
  EXPECT_EQ(calls[1].op, "ChangeCustomVideoResolution");
  EXPECT_EQ(calls[1].width, 720);
  EXPECT_EQ(calls[1].height, 1280);
  const int32_t stride = static_cast<int32_t>(first->GetImageBuffer()->BytesPerRow(0));
  for (int i : {2, 3}) {
    EXPECT_EQ(calls[i].op, "InputStreamPixelBuffer");
    EXPECT_EQ(calls[i].rotation, -90);
    EXPECT_EQ(calls[i].width, 720);
    EXPECT_EQ(calls[i].strides[0], stride);
    EXPECT_EQ(calls[i].strides[1], stride / 2);
  }
  EXPECT_EQ(calls[3].pts, 1040 * 1000);
  // The engine's references went back; the pusher keeps only the last buffer.
  EXPECT_EQ(first->GetImageBuffer()->RetainCount(), 1);
  EXPECT_EQ(second->GetImageBuffer()->RetainCount(), 1);
}

TEST_F(StreamPusherTest, AudioSamplesAreJoinedSwappedAndTheMicrophoneRegistersFirst) {
  Make(StreamConfig(MorvoLivePushResolution360P));
  const auto big_endian = AudioSample({{0x12, 0x34, 0x56}, {0x78, 0x9a, 0xbc}},
                                      platform::kLinearPcmFormatFlagIsBigEndian);
  pusher_->sendAudioSampleBuffer(big_endian, 2);
  pusher_->sendAudioSampleBuffer(AudioSample({{1, 2}}, 0), 2);
  pusher_->sendAudioSampleBuffer(AudioSample({{1, 2}}, 0), 1);                  // not sent
  pusher_->sendAudioSampleBuffer(AudioSample({{}, {}}, 0), 2);                  // no bytes
  pusher_->sendAudioSampleBuffer(AudioSample({}, 0), 2);                        // no buffers
  pusher_->sendAudioSampleBuffer(ImageSample(PixelFormat::kBGRA, 4, 4, 0), 2);  // no audio
  auto calls = tap_.Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "InputStreamAudioData");
  EXPECT_EQ(calls[0].bytes, (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56, 0xbc, 0x9a}));
  EXPECT_EQ(calls[0].sample_rate, 48000);
  EXPECT_EQ(calls[0].channels, 2);
  EXPECT_EQ(calls[0].pts, 40000);
  EXPECT_EQ(calls[1].bytes, (std::vector<uint8_t>{1, 2}));

  // A refused registration stores no handle: the next block registers again.
  tap_.QueueAddResult(-4);
  tap_.QueueAddResult(7);
  for (int i = 0; i < 4; ++i) pusher_->sendAudioSampleBuffer(AudioSample({{5, 6}}, 0), 3);
  calls = tap_.Take();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "AddMixAudioStream");
  EXPECT_EQ(calls[1].op, "AddMixAudioStream");
  for (int i : {2, 3}) {
    EXPECT_EQ(calls[i].op, "InputMixAudioStreamData");
    EXPECT_EQ(calls[i].handle, 7);
    EXPECT_EQ(calls[i].bytes, (std::vector<uint8_t>{5, 6}));
  }
}

TEST_F(StreamPusherTest, TheRepeaterResendsAStillScreenEveryStepAfter100MsAlsoInTheNextPush) {
  auto config = StreamConfig(MorvoLivePushResolution360P);
  config->connectRetryCount = 1;  // the failed reconnection ends soon
  config->connectRetryInterval = 100;
  Make(config);
  for (int push = 0; push < 2; ++push) {
    SCOPED_TRACE(push);
    // The push fails once its server has gone, which the repeater does not care about.
    pusher_test::DroppingServer server;
    ASSERT_EQ(pusher_->startPushWithURL(server.Url("stream")), 0);
    EXPECT_EQ(timers_.Live(50), 0);
    // The first buffer starts the repeater.
    auto sample = ImageSample(PixelFormat::kNV12FullRange, 64, 48, 5000);
    pusher_->sendVideoSampleBuffer(sample);
    ASSERT_EQ(timers_.Live(50), 1);
    tap_.Take();
    timers_.Fire(50);     // sets the repeater's clock to the frame's 5000
    timers_.Fire(50, 2);  // 5050 and 5100: 0 and 50 ms old
    EXPECT_TRUE(tap_.Take().empty());
    timers_.Fire(50, 3);  // 100 ms old: 5100, then every step: 5150, 5200
    auto calls = tap_.Take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].pts, 5100 * 1000);
    EXPECT_EQ(calls[1].pts, 5150 * 1000);
    EXPECT_EQ(calls[2].pts, 5200 * 1000);
    EXPECT_EQ(calls[2].op, "InputStreamPixelBuffer");
    // A new frame ends the repetition until it is 100 ms old.
    pusher_->sendVideoSampleBuffer(ImageSample(PixelFormat::kNV12FullRange, 64, 48, 5250));
    tap_.Take();
    timers_.Fire(50, 2);  // 5250, 5300
    EXPECT_TRUE(tap_.Take().empty());
    timers_.Fire(50);
    calls = tap_.Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pts, 5350 * 1000);

    // Nothing reaches the engine past the tap, so the push only notices the server's loss when
    // asked to reconnect; the failed reconnection turns it into an error, which a stop may end.
    ASSERT_TRUE(WaitFor([&] { return delegate_.pushes > push; }, 20));
    server.Lose();
    ASSERT_EQ(pusher_->reconnectPushAsync(), 0);
    ASSERT_TRUE(WaitFor([&] { return pusher_->getLiveStatus() == MorvoLivePushStatusError; }, 60));
    ASSERT_EQ(pusher_->stopPush(), 0);
    EXPECT_EQ(timers_.Live(50), 0);
    const auto reports = Reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "startPush"), push + 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "stopPush"), push + 1);
    EXPECT_EQ(sample->GetImageBuffer()->RetainCount(), 1);
  }
}

// The repeater's own thread against buffers arriving from a host thread, then a teardown while it
// repeats: under the thread checker this shows the two are serialised.
TEST_F(StreamPusherTest, TheRepeaterThreadAndTheHostShareTheLastBufferSafely) {
  Make(StreamConfig(MorvoLivePushResolution360P), /*manual_timers=*/false);
  ASSERT_EQ(pusher_->startPushWithURL(dropping_.Url("stream")), 0);
  constexpr int64_t kLastPtsMs = 1000 + 19 * 10;
  std::thread host([&] {
    for (int i = 0; i < 20; ++i) {
      pusher_->sendVideoSampleBuffer(
          ImageSample(PixelFormat::kNV12FullRange, 32, 32, 1000 + i * 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  host.join();
  std::atomic<bool> repeated{false};
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& call : tap_.Take()) {
      if (call.op == "InputStreamPixelBuffer" && call.pts > kLastPtsMs * 1000) repeated = true;
    }
    return repeated.load();
  }));
  pusher_->destory();
  // Nothing reaches the engine once the teardown has returned.
  tap_.Take();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_TRUE(tap_.Take().empty());
}

// A Linux host feeds raw frames and PCM: its push runs no repeater, which only sample buffers
// give something to resend.
TEST_F(StreamPusherTest, APushFedRawFramesAndPcmRunsNoRepeater) {
  auto config = StreamConfig(MorvoLivePushResolution360P);
  config->externVideoFormat = 5;  // I420
  Make(config);
  ASSERT_EQ(pusher_->startPushWithURL(dropping_.Url("stream")), 0);
  const std::vector<uint8_t> frame(64 * 48 * 3 / 2, 128);
  const std::vector<uint8_t> pcm(960, 0);
  for (uint64_t i = 0; i < 3; ++i) {
    pusher_->sendVideoData(frame.data(), 64, 48, static_cast<int32_t>(frame.size()), i * 50000, 0);
    pusher_->sendPCMData(pcm.data(), static_cast<int32_t>(pcm.size()), 48000, 1, i * 50000);
  }
  EXPECT_FALSE(tap_.Take().empty());
  EXPECT_EQ(timers_.Live(50), 0);
}

TEST_F(StreamPusherTest, TheRepeaterStartsWithAPushThatStartedAndStopsOnTeardown) {
  Make(StreamConfig(MorvoLivePushResolution360P));
  // A buffer kept from before the push starts the repeater with the push.
  pusher_->sendVideoSampleBuffer(ImageSample(PixelFormat::kNV12FullRange, 64, 48, 5000));
  EXPECT_EQ(timers_.Live(50), 0);
  // Port 1 on loopback refuses the connection: no push, so nothing to repeat for.
  EXPECT_NE(pusher_->startPushWithURL("rtmp://127.0.0.1:1/live/stream"), 0);
  EXPECT_EQ(timers_.Live(50), 0);
  ASSERT_EQ(pusher_->startPushWithURL(dropping_.Url("stream")), 0);
  EXPECT_EQ(timers_.Live(50), 1);
  pusher_->destory();
  EXPECT_EQ(timers_.Live(50), 0);
}

TEST_F(StreamPusherTest, UtilitiesCountAndCopyOnlyEachPlanesOwnRows) {
  Make(StreamConfig(MorvoLivePushResolution360P));
  EXPECT_EQ(pusher_->getVideoSampleBufferSize(nullptr), 0);
  auto nv12 = ImageSample(PixelFormat::kNV12FullRange, 30, 20, 0, 64);
  PixelBuffer* image = nv12->GetImageBuffer();
  EXPECT_EQ(pusher_->getVideoSampleBufferSize(nv12.get()),
            static_cast<int32_t>(image->BytesPerRow(0) * 20 + image->BytesPerRow(1) * 10));
  std::vector<uint8_t> out(30 * 20 * 3 / 2 + 1, 0xee);
  EXPECT_EQ(pusher_->convertVideoSampleBuffer(nv12.get(), nullptr, out.size()), -1);
  EXPECT_EQ(pusher_->convertVideoSampleBuffer(nullptr, out.data(), out.size()), -1);
  EXPECT_EQ(pusher_->convertVideoSampleBuffer(nv12.get(), out.data(), out.size() - 2), -2);
  EXPECT_EQ(out[0], 0xee);

  // Three planes: chroma rows are half as wide as the picture.
  auto i420 = ImageSample(PixelFormat::kI420, 30, 20, 0, 64, 3);
  image = i420->GetImageBuffer();
  ASSERT_EQ(pusher_->convertVideoSampleBuffer(i420.get(), out.data(), out.size() - 1), 0);
  EXPECT_EQ(out.back(), 0xee);
  image->Lock(platform::kPixelBufferLockReadOnly);
  size_t at = 0;
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? 30 : 15;
    for (int y = 0; y < image->PlaneHeight(plane); ++y) {
      ASSERT_EQ(
          std::memcmp(out.data() + at, image->BaseAddress(plane) + y * image->BytesPerRow(plane),
                      static_cast<size_t>(width)),
          0)
          << "plane " << plane << " row " << y;
      at += static_cast<size_t>(width);
    }
  }
  image->Unlock(platform::kPixelBufferLockReadOnly);

  image->SetLockFailure(true);
  EXPECT_EQ(pusher_->convertVideoSampleBuffer(i420.get(), out.data(), out.size()),
            platform::kPixelBufferLockFailed);
}

// A host picture's size and rotation.
struct HostShape {
  int width;
  int height;
  int rotation;
};

class StreamPusherNginxTest : public pusher_test::ProbedNginxPushTest {
 protected:
  static constexpr int kWidth = 320, kHeight = 240, kFps = 20;

  // A stream-mode pusher for I420 host pictures at kFps, pushing to the server; its reports
  // are kept. `render`: the host asks for a shared GL context, which puts the render in front
  // of the encoder whatever the resolution.
  void StartPush(int64_t resolution, bool render = false) {
    config_ = StreamConfig(resolution);
    config_->externVideoFormat = 5;  // I420
    config_->fps = kFps;
    config_->requireGLSharedContext = render;
    pusher_ = MorvoLivePusherCore::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    pusher_->SetReportSinkForTesting(
        [this](int64_t group, const std::map<std::string, std::string>& params) {
          std::lock_guard<std::mutex> lock(reports_mu_);
          reports_.emplace_back(group, params);
        });
    ASSERT_EQ(pusher_->startPushWithURL(Url()), 0);
    ASSERT_TRUE(WaitFor([&] { return pusher_->isPushing(); }, 10));
  }
  static HostShape Upright(int) { return {kWidth, kHeight, 0}; }
  // Two seconds of host pictures, `paint` drawing picture i of the shape `shape` gives for it,
  // each with 10 ms blocks of silent mono PCM, in real time.
  void Feed(const std::function<void(int, std::vector<uint8_t>*)>& paint,
            const std::function<HostShape(int)>& shape = &Upright) {
    std::vector<uint8_t> frame;
    const int32_t rate = static_cast<int32_t>(config_->audioSampleRate);
    const std::vector<uint8_t> pcm(rate / 100 * 2, 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      const HostShape s = shape(i);
      const int chroma = ((s.width + 1) / 2) * ((s.height + 1) / 2);
      frame.assign(static_cast<size_t>(s.width * s.height + 2 * chroma), 128);
      paint(i, &frame);
      const uint64_t pts_us = uint64_t(i) * 1000000 / kFps;
      pusher_->sendVideoData(frame.data(), s.width, s.height, static_cast<int32_t>(frame.size()),
                             pts_us, s.rotation);
      for (int block = 0; block < 100 / kFps; ++block) {
        pusher_->sendPCMData(pcm.data(), static_cast<int32_t>(pcm.size()), rate, 1,
                             pts_us + uint64_t(block) * 10000);
      }
      std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000 / kFps));
    }
  }
  static constexpr int kFrames = 2 * kFps;

  // Stops the push, ends the pusher and decodes what the server recorded.
  engine::testing_util::DecodedRecording StopAndDecode() {
    EXPECT_EQ(pusher_->stopPush(), 0);
    pusher_->destory();
    pusher_.reset();
    server_.WaitForSessionsToEnd();
    return engine::testing_util::DecodeRecording(server_.recording());
  }

  std::shared_ptr<MorvoLivePushConfig> config_;
  std::unique_ptr<MorvoLivePusherCore> pusher_;
  std::mutex reports_mu_;
  std::vector<std::pair<int64_t, std::map<std::string, std::string>>> reports_;
};

// Host I420 frames and PCM through the public pusher to nginx, read back with ffprobe: the
// render fits the host's 320x240 frames into the configured 368x640.
TEST_F(StreamPusherNginxTest, HostFramesArePushedAtThePushSize) {
  ASSERT_NO_FATAL_FAILURE(StartPush(MorvoLivePushResolution360P));
  Feed([](int i, std::vector<uint8_t>* frame) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x)
        (*frame)[y * kWidth + x] = static_cast<uint8_t>(x + y + i * 4);
    }
  });
  EXPECT_TRUE(WaitFor(
      [&] { return pusher_->getLivePushStatusInfo()->totalFramesOfUploadedVideo >= kFrames / 2; },
      60));
  // Stream mode pauses and resumes at once: the host decides what it sends meanwhile.
  ASSERT_TRUE(WaitFor([&] { return pusher_->getLiveStatus() == MorvoLivePushStatusPushing; }));
  EXPECT_EQ(pusher_->pause(), 0);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPaused);
  EXPECT_EQ(pusher_->resume(), 0);
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPushing);
  EXPECT_EQ(pusher_->stopPush(), 0);
  pusher_->destory();
  pusher_.reset();
  server_.WaitForSessionsToEnd();
  const std::string streams = rtmp_test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
      server_.recording() + "'");
  EXPECT_NE(streams.find("h264,368,640"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
}

// An encoder that fails on every picture reaches the host as the engine's encoder-error
// report, once for the run of failures.
TEST_F(StreamPusherNginxTest, AFailingEncoderIsReportedOnce) {
  platform::CompressionTestControls controls;
  controls.output_status = platform::kCompressionErrEncoderMalfunction;
  platform::SetCompressionTestControls(controls);
  struct ResetControls {
    ~ResetControls() { platform::ResetCompressionTestControls(); }
  } reset;
  ASSERT_NO_FATAL_FAILURE(StartPush(MorvoLivePushResolutionInputSize));
  Feed([](int, std::vector<uint8_t>*) {});
  const engine::testing_util::DecodedRecording rec = StopAndDecode();
  EXPECT_TRUE(rec.pictures.empty());
  std::vector<std::pair<int64_t, std::map<std::string, std::string>>> errors;
  {
    std::lock_guard<std::mutex> lock(reports_mu_);
    for (const auto& report : reports_) {
      if (report.second.count("value") && report.second.at("value") == "videoEncoderError")
        errors.push_back(report);
    }
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, kPusherReportError);
  EXPECT_EQ(errors[0].second.at("errCode"), std::to_string(avcore::kVideoEncoderFailed));
  EXPECT_EQ(errors[0].second.at("encoderErrorRet"), std::to_string(avbase::kVtErrEncodeOutput));
}

// A size change in a push that would hand the platform encoder an odd size, halfway through
// the host's pictures. Before it the host sends `before`; the change, then `turn`, then `after`
// pictures; from then on the push carries `width` x `height`, the odd size rounded down to even
// (the encoder used to refuse the odd size and the push went on with sound alone).
struct OddSizeCase {
  const char* name;
  int64_t resolution;
  HostShape before;
  void (*change)(MorvoLivePusherCore* pusher, MorvoLivePushConfig* config);  // may be null
  HostShape turn;
  HostShape after;
  int width;
  int height;
};

// The input size takes the host's size at its next turn.
void ToTheInputSize(MorvoLivePusherCore* pusher, MorvoLivePushConfig*) {
  pusher->setResolution(MorvoLivePushResolutionInputSize);
}
// The custom size is the push size from the next turn on.
void ToAnOddCustomSize(MorvoLivePusherCore*, MorvoLivePushConfig* config) {
  config->sampleBufferSize = MorvoSize{321, 241};
  config->enableExternSampleBufferSize = true;
}

// clang-format off
const OddSizeCase kOddSizeCases[] = {
    {"PresetChangedToTheInputSize", MorvoLivePushResolution360P, {321, 241, 0}, &ToTheInputSize,
     {321, 241, 90}, {321, 241, 90}, 240, 320},
    {"OddCustomSize", MorvoLivePushResolution360P, {320, 240, 0}, &ToAnOddCustomSize,
     {320, 240, 90}, {320, 240, 90}, 320, 240},
    // The first picture after a turn sets the input size.
    {"OddHostPictureAtTheInputSize", MorvoLivePushResolutionInputSize, {320, 240, 0}, nullptr,
     {17, 9, 90}, {320, 240, 90}, 8, 16},
};
// clang-format on

class OddSizePushTest : public StreamPusherNginxTest,
                        public ::testing::WithParamInterface<OddSizeCase> {};

TEST_P(OddSizePushTest, PicturesGoOnAtTheEvenSizeBelow) {
  const OddSizeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartPush(c.resolution, true));
  constexpr int kChange = kFrames / 2;
  Feed([](int, std::vector<uint8_t>*) {},
       [&](int i) {
         if (i == kChange && c.change) c.change(pusher_.get(), config_.get());
         return i < kChange ? c.before : i == kChange ? c.turn : c.after;
       });
  // Lets the pictures still in the pipeline out: until 3/4 of them are uploaded, or until a
  // second passes without one (a loaded machine under a sanitizer drops many in the render,
  // and the sizes of those that got through are what is checked).
  int64_t uploaded = -1;
  auto last_upload = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        const int64_t now_uploaded = pusher_->getLivePushStatusInfo()->totalFramesOfUploadedVideo;
        if (now_uploaded != uploaded) {
          uploaded = now_uploaded;
          last_upload = std::chrono::steady_clock::now();
        }
        return uploaded >= kFrames * 3 / 4 ||
               std::chrono::steady_clock::now() - last_upload > std::chrono::seconds(1);
      },
      60);
  const engine::testing_util::DecodedRecording rec = StopAndDecode();
  ASSERT_EQ(rec.error, "");
  ASSERT_FALSE(rec.pictures.empty());
  const auto at_size = std::count_if(rec.pictures.begin(), rec.pictures.end(), [&](const auto& p) {
    return p.width == c.width && p.height == c.height;
  });
  EXPECT_GE(at_size, kFrames / 4) << "of " << rec.pictures.size() << " pictures";
  EXPECT_EQ(rec.pictures.back().width, c.width);
  EXPECT_EQ(rec.pictures.back().height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Cases, OddSizePushTest, ::testing::ValuesIn(kOddSizeCases),
                         [](const ::testing::TestParamInfo<OddSizeCase>& info) {
                           return std::string(info.param.name);
                         });

// A second push of one pusher, two seconds after the first: it carries its own two seconds
// of sound, in rising order. It used to start with the gap between the pushes as silence,
// stamped after its first frame, so its sound ran long and went back in time.
TEST_F(StreamPusherNginxTest, ASecondPushCarriesOnlyItsOwnSound) {
  ASSERT_NO_FATAL_FAILURE(StartPush(MorvoLivePushResolutionInputSize));
  Feed([](int, std::vector<uint8_t>*) {});
  ASSERT_EQ(pusher_->stopPush(), 0);
  server_.WaitForSessionsToEnd();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(pusher_->startPushWithURL(Url()), 0);
  ASSERT_TRUE(WaitFor([&] { return pusher_->isPushing(); }, 10));
  Feed([](int, std::vector<uint8_t>*) {});
  // A new publish replaces the recording: this is the second push's.
  const engine::testing_util::DecodedRecording rec = StopAndDecode();
  ASSERT_EQ(rec.error, "");
  ASSERT_GE(rec.audio_frames.size(), 2u);
  for (size_t i = 1; i < rec.audio_frames.size(); ++i) {
    ASSERT_GE(rec.audio_frames[i].pts_ms, rec.audio_frames[i - 1].pts_ms) << i;
  }
  const int64_t span_ms = rec.audio_frames.back().pts_ms - rec.audio_frames.front().pts_ms;
  EXPECT_LE(span_ms, 2500) << rec.audio_frames.size() << " frames";
}

// A mixed sound added before the host's first PCM block, and never fed, must not hold the
// host's own sound back: the push used to carry no sound at all.
TEST_F(StreamPusherNginxTest, TheHostsSoundIsPushedWhenAMixedSoundWasAddedFirst) {
  ASSERT_NO_FATAL_FAILURE(StartPush(MorvoLivePushResolutionInputSize));
  ASSERT_GE(pusher_->addMixAudio(1, 1, 48000), 0);
  Feed([](int, std::vector<uint8_t>*) {});
  EXPECT_TRUE(WaitFor(
      [&] { return pusher_->getLivePushStatusInfo()->totalFramesOfUploadedVideo >= kFps; }, 30));
  EXPECT_EQ(pusher_->stopPush(), 0);
  pusher_->destory();
  pusher_.reset();
  server_.WaitForSessionsToEnd();
  const std::string streams = rtmp_test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + server_.recording() + "'");
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
}

// Stream mode at the host's own size: 320x240 I420 pictures from a 40 fps host into a push
// configured at 20 fps, and 10 ms PCM blocks, all stamped with one host clock. White pictures
// and beeps given at one host instant play together; the pushed size is the host's; video
// times rise with no two alike.
TEST_F(StreamPusherNginxTest, HostPicturesAndSoundStampedTogetherPlayTogetherAtTheHostsSize) {
  constexpr int kWidth = 320, kHeight = 240;
  constexpr int64_t kFrameUs = 25000, kBlockUs = 10000;  // 40 fps, 10 ms of sound
  constexpr int64_t kFirstFlashUs = 1500000, kPeriodUs = 700000, kFlashUs = 200000;
  constexpr int kFlashes = 4;
  auto config = StreamConfig(MorvoLivePushResolutionInputSize);
  config->externVideoFormat = 5;  // I420
  config->fps = 20;
  std::unique_ptr<MorvoLivePusherCore> pusher = MorvoLivePusherCore::initWithConfig(config);
  ASSERT_NE(pusher, nullptr);
  pusher->SetReportSinkForTesting([](int64_t, const std::map<std::string, std::string>&) {});
  ASSERT_EQ(pusher->startPushWithURL(Url()), 0);
  ASSERT_TRUE(WaitFor([&] { return pusher->isPushing(); }, 10));

  auto flash_at = [&](int64_t host_us) {
    const int64_t since = host_us - kFirstFlashUs;
    return since >= 0 && since / kPeriodUs < kFlashes && since % kPeriodUs < kFlashUs;
  };
  const int rate = static_cast<int>(config->audioSampleRate);
  std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2, 128);
  std::vector<int16_t> pcm(static_cast<size_t>(rate / 100));
  // The host's clock: its own origin, far from the kit's.
  constexpr int64_t kHostOriginUs = 123456789;
  const auto start = std::chrono::steady_clock::now();
  const int64_t end_us = kFirstFlashUs + kFlashes * kPeriodUs + 500000;
  int64_t next_frame = 0, next_block = 0;
  double phase = 0;
  while (next_frame < end_us || next_block < end_us) {
    const bool video = next_frame <= next_block;
    const int64_t t = video ? next_frame : next_block;
    std::this_thread::sleep_until(start + std::chrono::microseconds(t));
    if (video) {
      std::fill(frame.begin(), frame.begin() + kWidth * kHeight, flash_at(t) ? 235 : 16);
      engine::testing_util::MarkPicture(frame.data(), kWidth, kWidth, kHeight, t / kFrameUs);
      pusher->sendVideoData(frame.data(), kWidth, kHeight, static_cast<int32_t>(frame.size()),
                            static_cast<uint64_t>(kHostOriginUs + t), 0);
      next_frame += kFrameUs;
    } else {
      for (size_t i = 0; i < pcm.size(); ++i) {
        phase += 2 * M_PI * 1000.0 / rate;
        const bool loud = flash_at(t + static_cast<int64_t>(i) * 1000000 / rate);
        pcm[i] = loud ? static_cast<int16_t>(16000 * std::sin(phase)) : 0;
      }
      pusher->sendPCMData(reinterpret_cast<const uint8_t*>(pcm.data()),
                          static_cast<int32_t>(pcm.size() * 2), rate, 1,
                          static_cast<uint64_t>(kHostOriginUs + t));
      next_block += kBlockUs;
    }
  }
  // A stop drops what the pipeline still holds, and a loaded machine can be seconds behind:
  // the last flash must be sent before the push stops.
  const int64_t last_flash_frames = (kFirstFlashUs + kFlashes * kPeriodUs) / kFrameUs;
  EXPECT_TRUE(WaitFor(
      [&] {
        return pusher->getLivePushStatusInfo()->totalFramesOfUploadedVideo >= last_flash_frames;
      },
      60));
  EXPECT_EQ(pusher->stopPush(), 0);
  pusher->destory();
  pusher.reset();
  server_.WaitForSessionsToEnd();

  const std::string streams = rtmp_test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
      server_.recording() + "'");
  EXPECT_NE(streams.find("h264,320,240"), std::string::npos) << streams;
  const engine::testing_util::DecodedRecording rec =
      engine::testing_util::DecodeRecording(server_.recording());
  ASSERT_EQ(rec.error, "");
  ASSERT_GE(rec.video_packets.size(), 20u);
  for (size_t i = 1; i < rec.video_packets.size(); ++i) {
    ASSERT_GT(rec.video_packets[i].first, rec.video_packets[i - 1].first) << "packet " << i;
  }
  const std::vector<const engine::testing_util::DecodedPicture*> flashes =
      engine::testing_util::BrightOnsets(rec, 128);
  const std::vector<double> beeps = engine::testing_util::SoundOnsetsMs(rec, 0.1f, 300);
  ASSERT_EQ(static_cast<size_t>(kFlashes), flashes.size());
  ASSERT_EQ(static_cast<size_t>(kFlashes), beeps.size());
  for (int i = 0; i < kFlashes; ++i) {
    // The first white picture pushed may be a later one than the first the host gave.
    const int64_t shown_us =
        engine::testing_util::ReadMark(*flashes[static_cast<size_t>(i)]) * kFrameUs;
    const int64_t flash_us = kFirstFlashUs + i * kPeriodUs;
    ASSERT_GE(shown_us, flash_us) << "flash " << i;
    ASSERT_LT(shown_us, flash_us + kFlashUs) << "flash " << i;
    const double flash_ms =
        flashes[static_cast<size_t>(i)]->pts_ms - (shown_us - flash_us) / 1000.0;
    const double offset = beeps[static_cast<size_t>(i)] - flash_ms;
    std::printf("flash %d at %.1f ms, beep at %.1f ms: audio %+.1f ms\n", i, flash_ms,
                beeps[static_cast<size_t>(i)], offset);
    EXPECT_NEAR(offset, 0, 20) << "pair " << i;
  }
}

// How a host lays out the H.264 it encoded itself: byte form, and where its SPS and PPS go.
struct HostEncodedCase {
  const char* name;
  bool annex_b;
  bool short_start_codes;
  enum { kInKeyFrames, kApart, kNowhere } sets;
};

// Counts the network delegate's dropped-packets notices. It outlives every pusher.
struct LossNotices : MorvoLivePusherNetworkDelegate {
  void onPacketsLost(MorvoLivePusher*) override { ++count; }
  std::atomic<int> count{0};
};

class HostEncodedPushTest : public StreamPusherNginxTest,
                            public ::testing::WithParamInterface<HostEncodedCase> {
 protected:
  rtmp_test::Bytes Form(const std::vector<rtmp_test::Bytes>& units) const {
    return GetParam().annex_b ? rtmp_test::AnnexB(units, GetParam().short_start_codes)
                              : rtmp_test::LengthPrefixed(units);
  }
};

// Two seconds of the host's own H.264 (libavcodec's, 160x120, a key frame a second) with its
// PCM through sendEncodedVideoDate to nginx. With parameter sets, in either byte form, with
// the key frames or in packets of their own, every frame is recorded and decodes and is
// counted as uploaded. Without them nothing can be sent: every frame is counted as dropped,
// none as uploaded, the host hears it once, and the uploaded video time stays 0.
TEST_P(HostEncodedPushTest, FramesAreRecordedOrDroppedAsTheirParameterSetsAllow) {
  const HostEncodedCase& c = GetParam();
  rtmp_test::EncodedStream video;
  std::string why;
  if (!rtmp_test::EncodeH264(50, &video, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  const int64_t frames = static_cast<int64_t>(video.frames.size());
  static LossNotices* const notices = new LossNotices;
  notices->count = 0;
  config_ = StreamConfig(MorvoLivePushResolutionInputSize);
  pusher_ = MorvoLivePusherCore::initWithConfig(config_);
  ASSERT_NE(pusher_, nullptr);
  pusher_->SetReportSinkForTesting([](int64_t, const std::map<std::string, std::string>&) {});
  pusher_->setNetworkDelegate(notices);
  ASSERT_EQ(pusher_->startPushWithURL(Url()), 0);
  ASSERT_TRUE(WaitFor([&] { return pusher_->isPushing(); }, 10));
  // Nothing sent yet: no time, rather than "none" read as an unsigned number.
  EXPECT_EQ(0u, pusher_->getLivePushStatusInfo()->currentlyUploadedVideoFramePts);

  const int32_t rate = static_cast<int32_t>(config_->audioSampleRate);
  const std::vector<uint8_t> pcm(rate / 100 * 2, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < frames; ++i) {
    const rtmp_test::EncodedFrame& f = video.frames[static_cast<size_t>(i)];
    const uint64_t pts_us = static_cast<uint64_t>(f.pts_ms) * 1000;
    std::vector<rtmp_test::Bytes> units = f.units;
    if (f.key && c.sets == HostEncodedCase::kApart) {
      const rtmp_test::Bytes sets = Form(video.config);
      pusher_->sendEncodedVideoDate(sets.data(), 160, 120, static_cast<int32_t>(sets.size()),
                                    pts_us, pts_us, 9);
    }
    if (f.key && c.sets == HostEncodedCase::kInKeyFrames) {
      units.insert(units.begin(), video.config.begin(), video.config.end());
    }
    const rtmp_test::Bytes data = Form(units);
    pusher_->sendEncodedVideoDate(data.data(), 160, 120, static_cast<int32_t>(data.size()), pts_us,
                                  pts_us, f.key ? 5 : 1);
    for (int block = 0; block < 4; ++block) {
      pusher_->sendPCMData(pcm.data(), static_cast<int32_t>(pcm.size()), rate, 1,
                           pts_us + uint64_t(block) * 10000);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds((i + 1) * 40));
  }
  const bool sendable = c.sets != HostEncodedCase::kNowhere;
  EXPECT_TRUE(WaitFor(
      [&] {
        MorvoLivePushStatsInfo* stats = pusher_->getLivePushStatusInfo();
        return static_cast<int64_t>(stats->totalFramesOfUploadedVideo) +
                   stats->totalDurationOfDropingVideoFrames >=
               frames;
      },
      30));
  MorvoLivePushStatsInfo* stats = pusher_->getLivePushStatusInfo();
  EXPECT_EQ(sendable ? frames : 0, static_cast<int64_t>(stats->totalFramesOfUploadedVideo));
  EXPECT_EQ(sendable ? 0 : frames, stats->totalDurationOfDropingVideoFrames);
  if (sendable) {
    // The last frame's decode time on the push's clock.
    EXPECT_EQ(static_cast<uint64_t>(video.frames.back().pts_ms - video.frames.front().pts_ms),
              stats->currentlyUploadedVideoFramePts);
  } else {
    EXPECT_EQ(0u, stats->currentlyUploadedVideoFramePts);
  }
  if (!sendable) {
    EXPECT_TRUE(WaitFor([&] { return notices->count > 0; }));
  }
  const engine::testing_util::DecodedRecording rec = StopAndDecode();
  EXPECT_EQ(sendable ? 0 : 1, notices->count.load());
  if (sendable) {
    ASSERT_EQ(rec.error, "");
    EXPECT_EQ(frames, static_cast<int64_t>(rec.pictures.size()));
    for (const engine::testing_util::DecodedPicture& picture : rec.pictures) {
      ASSERT_EQ(160, picture.width);
      ASSERT_EQ(120, picture.height);
    }
    EXPECT_FALSE(rec.audio_frames.empty());
  } else {
    // The sound went on alone.
    const std::string streams =
        rtmp_test::RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                              server_.recording() + "'");
    EXPECT_EQ(rtmp_test::CsvLines(streams), std::vector<std::string>{"aac"}) << streams;
  }
}

// clang-format off
const HostEncodedCase kHostEncodedCases[] = {
    {"AnnexBWithTheKeyFrames", true, false, HostEncodedCase::kInKeyFrames},
    {"AnnexB3ByteCodesWithTheKeyFrames", true, true, HostEncodedCase::kInKeyFrames},
    {"LengthPrefixedWithTheKeyFrames", false, false, HostEncodedCase::kInKeyFrames},
    {"AnnexBApart", true, false, HostEncodedCase::kApart},
    {"LengthPrefixedApart", false, false, HostEncodedCase::kApart},
    {"AnnexBWithoutParameterSets", true, false, HostEncodedCase::kNowhere},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, HostEncodedPushTest, ::testing::ValuesIn(kHostEncodedCases),
                         [](const ::testing::TestParamInfo<HostEncodedCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
