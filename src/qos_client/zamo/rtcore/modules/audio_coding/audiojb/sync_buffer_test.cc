/*
 * Tests the sync buffer together with two neighbours, the tick timer and the timestamp scaler. The
 * buffer tests place the indexes by hand, run one operation and check both the samples and where
 * the indexes ended up. The scaler test needs a decoder whose rate differs from the format's clock
 * rate, so a stub decoder and a factory supply one through the decoder database.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/rtcore/rtc_base/ref_counted_object.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/timestamp_scaler.h"

namespace rtcore_qos {
namespace {

TEST(SyncBufferTest, PushBackKeepsTheLengthAndMovesTheIndexes) {
  SyncBuffer buffer(1, 8640);
  buffer.set_next_index(8600);
  buffer.set_dtmf_index(100);
  AudioMultiVector block(1, 480);
  // Marks the last sample of the block, which must land on the last sample of the buffer.
  block[0][479] = 5;
  buffer.PushBack(block);
  EXPECT_EQ(buffer.Size(), 8640u);
  // 8600 - 480 = 8120, while the DTMF index of 100 is smaller than the block and stops at 0.
  EXPECT_EQ(buffer.next_index(), 8120u);
  EXPECT_EQ(buffer.dtmf_index(), 0u);
  EXPECT_EQ(buffer[0][8639], 5);
  buffer.set_next_index(9000);
  EXPECT_EQ(buffer.next_index(), 8640u);
}

TEST(SyncBufferTest, InsertZerosAtIndexCapsAndMovesIndexesAtOrAfterIt) {
  SyncBuffer buffer(2, 100);
  buffer.InsertZerosAtIndex(100, 8700);  // position capped to the size, length to 0
  EXPECT_EQ(buffer.Size(), 100u);
  EXPECT_EQ(buffer.next_index(), 100u);

  // Values start at 1, so an inserted zero cannot be mistaken for original audio. Index 50 holds
  // 51, which the insert of 10 zeros moves to index 60.
  for (size_t i = 0; i < 100; ++i) buffer[0][i] = buffer[1][i] = static_cast<int16_t>(i + 1);
  buffer.set_next_index(60);
  buffer.set_dtmf_index(40);
  buffer.InsertZerosAtIndex(10, 50);
  EXPECT_EQ(buffer.Size(), 100u);
  EXPECT_EQ(buffer.next_index(), 70u);
  EXPECT_EQ(buffer.dtmf_index(), 40u);  // before the position: stays
  EXPECT_EQ(buffer[1][49], 50);
  EXPECT_EQ(buffer[1][50], 0);
  EXPECT_EQ(buffer[1][60], 51);

  buffer.set_dtmf_index(0);
  buffer.PushFrontZeros(5);
  EXPECT_EQ(buffer.dtmf_index(), 0u);  // 0 means none and never moves
  EXPECT_EQ(buffer.next_index(), 75u);
}

TEST(SyncBufferTest, ReadsFutureAudioIntoTheFrame) {
  SyncBuffer buffer(2, 1000);
  buffer.set_next_index(800);
  AudioMultiVector tone(2, 200);
  // Opposite signs in the two channels reveal a swap or a wrong stride in the interleaved output.
  for (size_t i = 0; i < 200; ++i) {
    tone[0][i] = static_cast<int16_t>(i);
    tone[1][i] = static_cast<int16_t>(-static_cast<int>(i));
  }
  buffer.ReplaceAtIndex(tone, 800);
  // Only 10 samples fit after 990, so the tone's first ten values overwrite its last ten there.
  buffer.ReplaceAtIndex(tone, 50, 990);  // cut at the end of the buffer
  EXPECT_EQ(buffer.Size(), 1000u);
  AudioFrame frame;
  frame.speech_type_ = AudioFrame::kNormalSpeech;
  // The read fills 200 * 2 = 400 values, so index 500 lies beyond them; it becomes 0 only because
  // the frame is reset first.
  frame.data_[500] = 9;
  buffer.GetNextAudioInterleaved(480, &frame);
  EXPECT_EQ(frame.samples_per_channel_, 200u);
  EXPECT_EQ(frame.num_channels_, 2u);
  EXPECT_EQ(frame.speech_type_, AudioFrame::kUndefined);
  EXPECT_EQ(frame.data_[2], 1);
  EXPECT_EQ(frame.data_[3], -1);
  EXPECT_EQ(frame.data_[500], 0);
  // Interleaved index 380 is sample 190 of channel 0, at buffer position 800 + 190 = 990. The
  // first replace had put 190 there, the second put 0.
  EXPECT_EQ(frame.data_[380], 0);  // sample 190 came from the second replace
  EXPECT_EQ(buffer.FutureLength(), 0u);

  buffer.IncreaseEndTimestamp(0xFFFFFFFFu);
  // The end timestamp is a 32-bit value that wraps like an RTP timestamp: 0xFFFFFFFF + 2 = 1.
  buffer.IncreaseEndTimestamp(2);
  EXPECT_EQ(buffer.end_timestamp(), 1u);
  buffer.Flush();
  EXPECT_EQ(buffer.end_timestamp(), 0u);
  EXPECT_EQ(buffer.next_index(), 1000u);
  EXPECT_EQ(buffer[1][805], 0);
}

TEST(SyncBufferTest, ReadNeverExceedsTheFrame) {
  SyncBuffer buffer(8, 1000);
  buffer.set_next_index(0);
  AudioFrame frame;
  // Eight channels of 1000 samples would need 8000 values, so the frame's room sets the limit here
  // and not the future audio.
  buffer.GetNextAudioInterleaved(1000, &frame);
  EXPECT_EQ(frame.samples_per_channel_, AudioFrame::kMaxDataSizeSamples / 8);
}

TEST(TickTimerTest, StopwatchesAndCountdowns) {
  TickTimer timer;
  auto stopwatch = timer.GetNewStopwatch();
  auto countdown = timer.GetNewCountdown(2);
  timer.Increment();
  EXPECT_FALSE(countdown->Finished());
  timer.Increment();
  timer.Increment();
  // A countdown of 2 is finished from the second tick on and stays so at the third. The default
  // tick is 10 ms, so three ticks are 30 ms.
  EXPECT_TRUE(countdown->Finished());
  EXPECT_EQ(stopwatch->ElapsedTicks(), 3u);
  EXPECT_EQ(stopwatch->ElapsedMs(), 30u);
}

// The scaling test needs a decoder for its sample rate; the decode methods are stubs that report
// failure or nothing.
class FixedRateDecoder : public AudioDecoder {
 public:
  explicit FixedRateDecoder(int rate) : rate_(rate) {}
  std::vector<ParseResult> ParsePayload(rtc::Buffer&&, uint32_t, uint32_t) override { return {}; }
  bool HasDecodePlc() const override { return false; }
  int DecodePlc(size_t, int16_t*, uint16_t, uint32_t) override { return -1; }
  void Reset() override {}
  int IncomingPacket(const uint8_t*, size_t, uint16_t, uint32_t, uint32_t) override { return 0; }
  int ErrorCode() override { return 0; }
  int PacketDuration(const uint8_t*, size_t) const override { return -1; }
  int PacketDurationRedundant(const uint8_t*, size_t) const override { return -1; }
  bool PacketQuery() const override { return false; }
  int SampleRateHz() const override { return rate_; }
  size_t Channels() const override { return 1; }

 protected:
  int DecodeInternal(const uint8_t*, size_t, int, uint32_t, int16_t*, uint16_t, int16_t*) override {
    return -1;
  }
  int DecodeRedundantInternal(const uint8_t*, size_t, int, uint32_t, int16_t*, uint16_t,
                              int16_t*) override {
    return -1;
  }

 private:
  int rate_;
};

// Every decoder runs at 16 kHz, whatever the format's clock rate.
class SixteenKilohertzFactory : public AudioDecoderFactory {
 public:
  std::vector<DecoderSpec> GetSupportedDecoders() override { return {}; }
  bool IsSupportedDecoder(const SdpAudioFormat&) override { return true; }
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat&) override {
    return std::make_unique<FixedRateDecoder>(16000);
  }
};

// The decoder runs at twice the format's clock, so timestamp differences double. The first
// timestamp passes unchanged and becomes the reference; then 1160 gives 1000 + 160 * 2 = 1320.
// Each conversion moves the reference on: 1320 gives 1640, and 1400 gives 1640 + 80 * 2 = 1800.
TEST(TimestampScalerTest, ScalesAnEightKilohertzFormatOfASixteenKilohertzDecoder) {
  DecoderDatabase db(new rtc::RefCountedObject<SixteenKilohertzFactory>());
  ASSERT_EQ(db.RegisterPayload(9, SdpAudioFormat("G722", 8000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(96, SdpAudioFormat("L16", 16000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
  TimestampScaler scaler(db);
  EXPECT_EQ(scaler.ToExternal(1234), 1234u);  // nothing scaled yet
  EXPECT_EQ(scaler.ToInternal(1000, 9), 1000u);
  EXPECT_EQ(scaler.ToInternal(1160, 9), 1320u);
  PacketList packets(2);
  packets.front().timestamp = 1320;
  packets.front().payload_type = 9;
  packets.back().timestamp = 1400;
  packets.back().payload_type = 13;  // comfort noise keeps the ratio
  scaler.ToInternal(&packets);
  EXPECT_EQ(packets.front().timestamp, 1640u);
  EXPECT_EQ(packets.back().timestamp, 1800u);
  // Converts back from the latest reference pair, 1400 and 1800: 1400 + (1640 - 1800) / 2 = 1320.
  EXPECT_EQ(scaler.ToExternal(1640), 1320u);
  EXPECT_EQ(scaler.ToInternal(5000, 77), 5000u);  // unknown type: unchanged
  EXPECT_EQ(scaler.ToInternal(5000, 96), 5000u);  // equal rates: unchanged

  scaler.Reset();
  // The cast selects the single-packet overload. A null packet must be ignored and set no
  // reference, so 90000 below still passes unchanged.
  scaler.ToInternal(static_cast<Packet*>(nullptr));
  EXPECT_EQ(scaler.ToInternal(90000, 9), 90000u);  // new references
  // The difference is signed: 90000 - 80 * 2 = 89840.
  EXPECT_EQ(scaler.ToInternal(89920, 9), 89840u);  // backwards too
}

}  // namespace
}  // namespace rtcore_qos
