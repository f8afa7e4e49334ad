#include "common/audio/audio_device/fine_audio_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/audio/audio_device/audio_device_buffer.h"
#include "common/audio/audio_device/audio_device_test_support.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore {
namespace {

class FineAudioBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer_.RegisterAudioCallback(&transport_);
    buffer_.SetRecordingSampleRate(48000);
    buffer_.SetRecordingChannels(1);
  }
  void SetMonoPlayoutAtEncoderRate() {
    buffer_.SetPlayoutSampleRate(48000);
    buffer_.SetPlayoutSampleRate(buffer_.EncoderSampleRate());
    buffer_.SetPlayoutChannels(1);
  }

  FakeTransport transport_;
  AudioDeviceBuffer buffer_;
};

TEST_F(FineAudioBufferTest, RecordSideDeliversEveryComplete10msBlockInOrder) {
  FineAudioBuffer fine(&buffer_, 48000, 4096);
  std::vector<int16_t> io(1024);
  int16_t next = 0;
  std::vector<size_t> blocks_per_push;
  for (int push = 0; push < 8; ++push) {
    for (auto& s : io) s = next++;
    const size_t before = transport_.record_blocks.size();
    fine.PushRecordedData(reinterpret_cast<const int8_t*>(io.data()), 2048, 30, 30);
    blocks_per_push.push_back(transport_.record_blocks.size() - before);
    if (push == 0) {
      EXPECT_EQ(128u, fine.record_cached_bytes());
    } else if (push == 1) {
      EXPECT_EQ(256u, fine.record_cached_bytes());
    }
  }
  EXPECT_EQ((std::vector<size_t>{2, 2, 2, 2, 2, 2, 2, 3}), blocks_per_push);
  // No sample missing or repeated.
  for (size_t i = 0; i < transport_.recorded.size(); ++i)
    ASSERT_EQ(static_cast<int16_t>(i), transport_.recorded[i]);
  EXPECT_EQ(60u, transport_.last_delay);
  // Less than a block: kept, nothing delivered.
  FineAudioBuffer small(&buffer_, 48000, 4096);
  const size_t before = transport_.record_blocks.size();
  small.PushRecordedData(reinterpret_cast<const int8_t*>(io.data()), 900, 30, 30);
  EXPECT_EQ(before, transport_.record_blocks.size());
  EXPECT_EQ(900u, small.record_cached_bytes());
}

// Device buffers of 1024 frames become 10 ms blocks, each stamped with the capture time of its
// own first sample, whatever part of it waited in the cache.
TEST_F(FineAudioBufferTest, EachRecordedBlockCarriesItsFirstSampleCaptureTime) {
  FineAudioBuffer fine(&buffer_, 48000, 4096);
  std::vector<int16_t> io(1024);
  constexpr int64_t kStartUs = 1700000000000000;
  for (int push = 0; push < 4; ++push) {
    fine.PushRecordedData(reinterpret_cast<const int8_t*>(io.data()), 2048, 0, 0,
                          kStartUs + push * 1024 * 1000000LL / 48000);
  }
  ASSERT_EQ(8u, transport_.capture_times.size());
  for (size_t i = 0; i < transport_.capture_times.size(); ++i)
    EXPECT_NEAR(kStartUs + static_cast<int64_t>(i) * 10000, transport_.capture_times[i], 1) << i;
  // Without a capture time the pushed data ends now.
  FineAudioBuffer fresh(&buffer_, 48000, 4096);
  const int64_t before = rtc::WallClockMicros();
  fresh.PushRecordedData(reinterpret_cast<const int8_t*>(io.data()), 960, 0, 0);
  const int64_t after = rtc::WallClockMicros();
  ASSERT_EQ(9u, transport_.capture_times.size());
  EXPECT_GE(transport_.capture_times.back(), before - 10000);
  EXPECT_LE(transport_.capture_times.back(), after - 10000);
}

TEST_F(FineAudioBufferTest, PlayoutSidePullsWholeBlocksAndKeepsTheRest) {
  SetMonoPlayoutAtEncoderRate();
  FineAudioBuffer fine(&buffer_, buffer_.PlayoutSampleRate(), 4096);
  const size_t block = buffer_.PlayoutSampleRate() / 100 * 2;
  std::vector<int8_t> out(2048);
  fine.PullPlayoutData(out.data(), out.size());
  const size_t pulled = (2048 + block - 1) / block;
  EXPECT_EQ(pulled, transport_.play_requests.size());
  EXPECT_EQ(pulled * block - 2048, fine.playout_cached_bytes());
  // A request smaller than what is cached pulls nothing.
  std::vector<int8_t> tiny(2);
  fine.PullPlayoutData(tiny.data(), tiny.size());
  EXPECT_EQ(pulled, transport_.play_requests.size());
  fine.ClearPlayoutCache();
  EXPECT_EQ(0u, fine.playout_cached_bytes());
  fine.PullPlayoutData(tiny.data(), tiny.size());
  EXPECT_EQ(pulled + 1, transport_.play_requests.size());
}

// Playout starts, and clears its cache, on the module's thread while the audio thread already
// pulls and pushes for recording (and the other way round): the clears meet no data race and
// take effect at the audio thread's next call.
TEST_F(FineAudioBufferTest, CachesClearedWhileTheAudioThreadRuns) {
  SetMonoPlayoutAtEncoderRate();
  FineAudioBuffer fine(&buffer_, buffer_.PlayoutSampleRate(), 4096);
  std::atomic<int> cycles{0};
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<int8_t> out(700);
    std::vector<int8_t> in(700);
    while (!done) {
      fine.PullPlayoutData(out.data(), out.size());
      fine.PushRecordedData(in.data(), in.size(), 0, 0, 0);
      ++cycles;
    }
  });
  while (cycles < 100) {
    fine.ClearPlayoutCache();
    fine.ClearRecordCache();
    std::this_thread::yield();
  }
  done = true;
  audio.join();
  fine.ClearPlayoutCache();
  fine.ClearRecordCache();
  EXPECT_EQ(0u, fine.playout_cached_bytes());
  EXPECT_EQ(0u, fine.record_cached_bytes());
  const size_t requests = transport_.play_requests.size();
  std::vector<int8_t> tiny(2);
  fine.PullPlayoutData(tiny.data(), tiny.size());
  EXPECT_EQ(requests + 1, transport_.play_requests.size());  // nothing cached was handed out
}

TEST_F(FineAudioBufferTest, PlayoutAt48kMonoMatchesTheBlockArithmetic) {
  buffer_.SetPlayoutSampleRate(48000);  // resampled from the encoder rate when it differs
  buffer_.SetPlayoutChannels(1);
  FineAudioBuffer fine(&buffer_, 48000, 4096);
  std::vector<int8_t> out(2048);
  fine.PullPlayoutData(out.data(), out.size());
  EXPECT_EQ(3u, transport_.play_requests.size());
  EXPECT_EQ(832u, fine.playout_cached_bytes());
  fine.PullPlayoutData(out.data(), out.size());
  EXPECT_EQ(5u, transport_.play_requests.size());
}

// Without a playout format every pull step yields nothing; the pull must still return.
TEST_F(FineAudioBufferTest, PullWithoutAPlayoutFormatEndsWithSilence) {
  FineAudioBuffer fine(&buffer_, 48000, 4096);
  std::vector<int8_t> out(2048, 7);
  fine.PullPlayoutData(out.data(), out.size());
  for (int8_t b : out) ASSERT_EQ(0, b);
}

// A device buffer whose channel count grew after the fine buffer was built: the pull stays
// within its cache and the record side stops delivering instead of reading past its blocks.
TEST_F(FineAudioBufferTest, ChannelCountChangeIsHandledSafely) {
  SetMonoPlayoutAtEncoderRate();
  FineAudioBuffer fine(&buffer_, buffer_.PlayoutSampleRate(), 64);
  buffer_.SetPlayoutChannels(2);
  std::vector<int8_t> out(4096);
  fine.PullPlayoutData(out.data(), out.size());
  buffer_.SetRecordingChannels(2);
  std::vector<int8_t> in(4096);
  const size_t before = transport_.record_blocks.size();
  fine.PushRecordedData(in.data(), in.size(), 0, 0);
  EXPECT_EQ(before, transport_.record_blocks.size());
}

}  // namespace
}  // namespace rtcore
