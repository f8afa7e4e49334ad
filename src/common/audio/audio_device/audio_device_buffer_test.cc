/*
 * Checks AudioDeviceBuffer from both sides, with a fake transport standing in for the encoder end
 * and direct calls standing in for the sound device. Recording tests push a block through Record
 * and then call DeliverRecordedData, comparing what the transport, the observer, the log and the
 * event slot saw. Playout tests set the rate and channels, call RequestPlayoutData to fetch audio
 * and CopyPlayoutData to read it, in that order. The fixture's buffer outlives the locals of a
 * test, so slots and observers are detached before the test body ends.
 */
#include "common/audio/audio_device/audio_device_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/audio/audio_device/audio_device_test_support.h"
#include "platform/system/monotonic_clock.h"

namespace rtcore {
namespace {

// Keeps just the frame count of each block, so a test can tell how many blocks arrived and how
// long each one was.
class CapturedObserver : public AudioCapturedDataObserver {
 public:
  void OnCapturedData(const int16_t*, size_t frames, size_t, size_t, uint32_t) override {
    blocks.push_back(frames);
  }
  std::vector<size_t> blocks;
};

class AudioDeviceBufferTest : public ::testing::Test {
 protected:
  // transport_ is declared before buffer_ and is therefore destroyed after it, so the registered
  // pointer stays valid for the buffer's whole life.
  void SetUp() override { buffer_.RegisterAudioCallback(&transport_); }
  // Sizes the block from the buffer's current channel count, so SetRecordingChannels has to come
  // first: 1024 frames at 2 channels make 2048 samples. The vector is gone when Record returns, so
  // SetRecordedBuffer must take what it needs during the call.
  void Record(size_t frames, int16_t value = 100) {
    std::vector<int16_t> block(frames * buffer_.RecordingChannels(), value);
    buffer_.SetRecordedBuffer(block.data(), frames);
  }

  FakeTransport transport_;
  AudioDeviceBuffer buffer_;
};

TEST_F(AudioDeviceBufferTest, RecordedBlocksUpTo1024FramesAreDelivered) {
  LogCapture log;
  CapturedObserver observer;
  buffer_.RegistDataOberver(0, &observer);
  buffer_.UnRegistDataOberver(1);  // another type changes nothing
  buffer_.SetRecordingSampleRate(48000);
  buffer_.SetRecordingChannels(2);
  buffer_.SetDelayEstimates(30, 30, 0);
  buffer_.StartRecording();
  Record(1024);
  EXPECT_EQ(0, buffer_.DeliverRecordedData());
  Record(1025);
  // The limit is inclusive: 1024 frames pass and 1025 are refused. The two block lists below prove
  // that the refused block reached neither the transport nor the observer.
  EXPECT_EQ(-1, buffer_.DeliverRecordedData());
  EXPECT_EQ(1, log.Count("audio frame size is invalid : 1025"));
  EXPECT_EQ((std::vector<size_t>{1024}), transport_.record_blocks);
  EXPECT_EQ((std::vector<size_t>{1024}), observer.blocks);
  // 2 channels of 2-byte samples give 4 bytes per frame, and the two 30 ms estimates add up to the
  // delay of 60.
  EXPECT_EQ(4u, transport_.last_bytes_per_frame);
  EXPECT_EQ(60u, transport_.last_delay);
  // Record fills blocks with 100 unless told otherwise, so the recording does not count as
  // silence.
  EXPECT_FALSE(buffer_.OnlySilenceRecordedForTesting());
  buffer_.UnRegistDataOberver(0);
  Record(10);
  buffer_.DeliverRecordedData();
  EXPECT_EQ(1u, observer.blocks.size());
}

// Only the rate is set. Without a channel count the delivery must fail with -1 and log once.
TEST_F(AudioDeviceBufferTest, RecordingWithoutAFormatIsRefused) {
  LogCapture log;
  buffer_.SetRecordingSampleRate(48000);
  Record(480);
  EXPECT_EQ(-1, buffer_.DeliverRecordedData());
  EXPECT_EQ(1, log.Count("Incorrect parametres!"));
}

TEST_F(AudioDeviceBufferTest, FirstCallbacksReportTheirEvents) {
  SlotLog slot;
  buffer_.ConnectAudioDeviceAnomalySlot(&slot);
  buffer_.SetRecordingSampleRate(16000);
  buffer_.SetRecordingChannels(1);
  buffer_.SetPlayoutSampleRate(16000);
  buffer_.SetPlayoutChannels(1);
  buffer_.StartRecording();
  buffer_.StartPlayout();
  // The second pass would expose an event that is sent on every callback. Recording runs first in
  // the loop, which fixes the order of the two expected events.
  for (int i = 0; i < 2; ++i) {
    Record(160);
    buffer_.DeliverRecordedData();
    buffer_.RequestPlayoutData(160);
  }
  EXPECT_EQ((std::vector<std::string>{EventLine(kAdmEventFirstRecordCallback, 0),
                                      EventLine(kAdmEventFirstPlayoutCallback, 0)}),
            slot.events);
  buffer_.DisconnectAudioDeviceAnomalySlot(&slot);
}

struct PlayoutCase {
  size_t encoder_channels;
  size_t playout_channels;
};

TEST_F(AudioDeviceBufferTest, MonoAt48kIsCopiedUnchanged) {
  buffer_.SetPlayoutSampleRate(48000);  // encoder rate from the audio mode
  buffer_.SetPlayoutChannels(1);
  const uint32_t encoder_rate = buffer_.EncoderSampleRate();
  buffer_.StartPlayout();
  EXPECT_EQ(480, buffer_.RequestPlayoutData(480)) << encoder_rate;
  std::vector<int16_t> out(480);
  EXPECT_EQ(480, buffer_.CopyPlayoutData(out.data()));
  // One 10 ms request at the encoder rate is expected, whatever the device rate: 48000 / 100 = 480
  // frames, or 160 for an encoder at 16000.
  EXPECT_EQ((std::vector<size_t>{encoder_rate / 100}), transport_.play_requests);
  // Sample values can be compared only when both rates are 48000, since a rate conversion would
  // change them.
  if (encoder_rate == 48000) {
    for (int i = 0; i < 480; ++i) ASSERT_EQ(i + 1, out[i]);
  }
}

TEST_F(AudioDeviceBufferTest, PlaysSilenceOnceTheTransportIsGone) {
  buffer_.SetPlayoutSampleRate(16000);
  buffer_.SetPlayoutChannels(1);
  buffer_.StartPlayout();
  std::vector<int16_t> out(160);
  buffer_.RequestPlayoutData(160);
  buffer_.CopyPlayoutData(out.data());
  // Proves that real audio played first. It also leaves non-zero samples in out, so the zeros
  // checked at the end must come from the second copy.
  ASSERT_NE(std::vector<int16_t>(160, 0), out);
  buffer_.UnRegisterAudioCallback(&transport_);
  buffer_.RequestPlayoutData(160);
  EXPECT_EQ(160, buffer_.CopyPlayoutData(out.data()));
  EXPECT_EQ(std::vector<int16_t>(160, 0), out);
}

TEST_F(AudioDeviceBufferTest, ChannelConversions) {
  // A separate buffer reveals the encoder rate. Giving the device the same rate leaves channel
  // conversion as the only change to the samples, so exact values can be expected. StartPlayout is
  // not called in this test; requests must work without it.
  const uint32_t encoder_rate = [] {
    AudioDeviceBuffer probe;
    probe.SetPlayoutSampleRate(8000);
    return probe.EncoderSampleRate();
  }();
  // Stereo encoder, mono device: the average of both channels.
  buffer_.SetPlayoutSampleRate(encoder_rate);
  buffer_.SetPlayoutChannels(1);
  buffer_.SetVirtualPlayout(true);
  buffer_.SetPlayoutChannels(2);  // virtual: only the encoder count changes
  EXPECT_EQ(2u, buffer_.EncoderChannels());
  EXPECT_EQ(1u, buffer_.PlayoutChannels());
  transport_.stereo_values = true;
  transport_.left = 1000;
  transport_.right = 3000;
  const size_t frames = encoder_rate / 100;
  EXPECT_EQ(static_cast<int32_t>(frames), buffer_.RequestPlayoutData(frames));
  std::vector<int16_t> out(frames);
  buffer_.CopyPlayoutData(out.data());
  // (1000 + 3000) / 2 = 2000, checked at both ends of the block.
  EXPECT_EQ(2000, out[0]);
  EXPECT_EQ(2000, out[frames - 1]);

  // Mono encoder, stereo device: each sample twice.
  buffer_.SetVirtualPlayout(false);
  buffer_.SetPlayoutChannels(1);
  buffer_.SetPlayoutChannels(2);
  buffer_.SetVirtualPlayout(true);
  buffer_.SetPlayoutChannels(1);
  transport_.stereo_values = false;
  transport_.next_value = 7;
  EXPECT_EQ(static_cast<int32_t>(frames), buffer_.RequestPlayoutData(frames));
  // CopyPlayoutData returns frames, not samples, so a stereo destination needs twice that many
  // elements. Source samples 7, 8 come out as 7, 7, 8, 8.
  std::vector<int16_t> stereo(2 * frames);
  EXPECT_EQ(static_cast<int32_t>(frames), buffer_.CopyPlayoutData(stereo.data()));
  EXPECT_EQ(7, stereo[0]);
  EXPECT_EQ(7, stereo[1]);
  EXPECT_EQ(8, stereo[2]);
}

TEST_F(AudioDeviceBufferTest, UnsupportedChannelPairPlaysSilenceWithAPacedWarning) {
  LogCapture log;
  buffer_.SetPlayoutSampleRate(16000);
  buffer_.SetPlayoutChannels(4);
  buffer_.SetVirtualPlayout(true);
  buffer_.SetPlayoutChannels(2);
  const size_t frames = 160;
  // A stereo encoder with a four-channel device has no conversion, so each request returns 0. The
  // 102 requests may log only three warnings in all.
  for (int i = 0; i < 102; ++i) EXPECT_EQ(0, buffer_.RequestPlayoutData(frames));
  // Filled with 5 so that the zeros must have been written by CopyPlayoutData.
  std::vector<int16_t> out(4 * frames, 5);
  buffer_.CopyPlayoutData(out.data());
  for (int16_t s : out) ASSERT_EQ(0, s);
  EXPECT_EQ(3, log.Count("channel not match, play empty buffer, playchannel = 4"));
}

TEST_F(AudioDeviceBufferTest, StatisticsAndAnomaliesFollowTheInjectedClock) {
  platform::ScopedFakeMonotonicClock clock;
  LogCapture log;
  SlotLog slot;
  buffer_.ConnectAudioDeviceAnomalySlot(&slot);
  buffer_.SetRecordingSampleRate(16000);
  buffer_.SetRecordingChannels(1);
  buffer_.StartRecording();
  buffer_.StartRecording();  // a second start changes nothing
  buffer_.FlushForTesting();
  // One statistics period: the blocks are delivered while the clock stands still, then it jumps 5
  // s and the statistics run once.
  auto period = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      Record(160, 0);  // a dead microphone
      buffer_.DeliverRecordedData();
    }
    clock.AdvanceMillis(5000);
    buffer_.LogStatsForTesting(AudioDeviceBuffer::kLogActive);
  };
  period(500);
  // 500 blocks of 160 frames are 80000 samples, and over 5 s that is 16000 per second. The count
  // is read before the next period, which feeds the same blocks again.
  EXPECT_EQ(1,
            log.Count("[REC : 5000msec, 16kHz, 1Ch] callbacks: 500, samples: 80000, rate: 16000"));
  period(500);
  // Two silent periods are not yet enough for the anomaly; only the third adds "rec1".
  EXPECT_EQ((std::vector<std::string>{EventLine(kAdmEventFirstRecordCallback, 0)}), slot.events);
  period(500);  // third period: zero level for 10 s
  EXPECT_EQ((std::vector<std::string>{EventLine(kAdmEventFirstRecordCallback, 0), "rec1"}),
            slot.events);
  // A tick 1 to 4999 ms after the last one is a duplicate.
  clock.AdvanceMillis(100);
  buffer_.LogStatsForTesting(AudioDeviceBuffer::kLogActive);
  EXPECT_EQ(1, log.Count("LogStats Duplicated 100"));
  buffer_.StopRecording();
  buffer_.DisconnectAudioDeviceAnomalySlot(&slot);
}

}  // namespace
}  // namespace rtcore
