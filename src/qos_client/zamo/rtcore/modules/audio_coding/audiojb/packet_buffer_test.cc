/*
 * Exercises the packet buffer through small hand-made packets: ordering and duplicates, the flush
 * on overflow, the age test across the timestamp wrap, sample counting and the handling of payload
 * type changes. MakePacket supplies packets with a payload but no frame, FixedFrame adds a chosen
 * duration where one is needed, and Timestamps reads back what is left in playout order. The steps
 * within a test build on each other, since they share one buffer.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"

namespace rtcore_qos {
namespace {

// Only the duration matters to the buffer, so decoding yields nothing.
class FixedFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  explicit FixedFrame(size_t duration) : duration_(duration) {}
  size_t Duration() const override { return duration_; }
  std::optional<AudioDecoder::DecodeResult> Decode(int16_t*, size_t) const override {
    return std::nullopt;
  }

 private:
  size_t duration_;
};

Packet MakePacket(uint32_t timestamp, uint16_t sequence, uint8_t payload_type = 0,
                  int red_level = 0) {
  Packet packet;
  packet.timestamp = timestamp;
  packet.sequence_number = sequence;
  packet.payload_type = payload_type;
  packet.priority = Packet::Priority(0, red_level);
  // One byte of payload is enough to keep the packet from counting as empty, which InsertPacket
  // would refuse.
  const uint8_t byte = static_cast<uint8_t>(red_level + 1);
  packet.payload.SetData(&byte, 1);
  return packet;
}

// Draining is part of the check: the buffer is empty afterwards, so this has to come last or
// before a test of the empty state.
std::vector<uint32_t> Timestamps(PacketBuffer* buffer) {
  std::vector<uint32_t> out;
  while (auto packet = buffer->GetNextPacket()) out.push_back(packet->timestamp);
  return out;
}

TEST(PacketBufferTest, KeepsPlayoutOrderAndThePrimaryCopy) {
  TickTimer timer;
  PacketBuffer buffer(10, &timer);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(buffer.InsertPacket(Packet()), PacketBuffer::kInvalidPacket);
  EXPECT_TRUE(log.Contains("<ZAMO> InsertPacket invalid packet"));

  // Inserted out of order on purpose; the later reads expect 0, 160, 320.
  EXPECT_EQ(buffer.InsertPacket(MakePacket(320, 3)), 0);
  EXPECT_EQ(buffer.InsertPacket(MakePacket(0, 1)), 0);
  EXPECT_EQ(buffer.InsertPacket(MakePacket(160, 2, 0, 1)), 0);  // redundant copy first
  EXPECT_EQ(buffer.InsertPacket(MakePacket(160, 2, 0, 0)), 0);  // primary replaces it
  EXPECT_EQ(buffer.InsertPacket(MakePacket(160, 2, 0, 1)), 0);  // a later copy is dropped
  EXPECT_EQ(buffer.InsertPacket(MakePacket(0, 1)), 0);          // a duplicate is dropped
  // Six valid insertions leave three packets, one for each timestamp.
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 3u);
  ASSERT_NE(buffer.PeekNextPacket(), nullptr);
  EXPECT_NE(buffer.PeekNextPacket()->waiting_time, nullptr);
  uint32_t next = 0;
  // 100 lies between the packets at 0 and 160, so the later one is found; nothing reaches 400.
  EXPECT_EQ(buffer.NextHigherTimestamp(100, &next), 0);
  EXPECT_EQ(next, 160u);
  EXPECT_EQ(buffer.NextHigherTimestamp(400, &next), PacketBuffer::kNotFound);
  // The buffer must still hold packets here, because an empty one is reported before the pointer
  // is looked at.
  EXPECT_EQ(buffer.NextTimestamp(nullptr), PacketBuffer::kInvalidPointer);
  buffer.DiscardNextPacket();
  ASSERT_EQ(buffer.PeekNextPacket()->timestamp, 160u);
  EXPECT_EQ(buffer.PeekNextPacket()->priority, Packet::Priority(0, 0));
  EXPECT_EQ(Timestamps(&buffer), (std::vector<uint32_t>{160, 320}));
  EXPECT_EQ(buffer.NextTimestamp(&next), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.DiscardNextPacket(), PacketBuffer::kBufferEmpty);
}

TEST(PacketBufferTest, FlushesWhenFull) {
  TickTimer timer;
  PacketBuffer buffer(50, &timer);
  // Fifty packets fill the buffer exactly and none of them may flush it; the next one does.
  for (uint16_t i = 0; i < 50; ++i) ASSERT_EQ(buffer.InsertPacket(MakePacket(i * 160u, i)), 0);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(buffer.InsertPacket(MakePacket(50 * 160, 50)), PacketBuffer::kFlushed);
  EXPECT_TRUE(log.Contains("<ZAMO> AudioJBPackets buffer flushed"));
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 1u);
  buffer.SetPacketLimit(20);
  EXPECT_TRUE(log.Contains("<ZAMO> AudioJBPackets max buf size changed: 50->20, curSize=1"))
      << log.Text();
  int current = 0, limit = 0;
  buffer.GetCounts(&current, &limit);
  EXPECT_EQ(current, 1);
  EXPECT_EQ(limit, 20);
}

TEST(PacketBufferTest, DiscardsOnlyObsoletePackets) {
  TickTimer timer;
  PacketBuffer buffer(10, &timer);
  // The sequence numbers are all equal, so the timestamps alone decide the order.
  for (uint32_t t : {900u, 950u, 1000u, 1100u}) buffer.InsertPacket(MakePacket(t, 0));
  // The lower bound, 1000 - 80000, wraps below zero, yet 900 and 950 still count as within the
  // horizon. 1000 equals the limit and stays.
  EXPECT_EQ(buffer.DiscardOldPackets(1000, 5 * 16000), 2);
  EXPECT_EQ(buffer.PeekNextPacket()->timestamp, 1000u);
  // More than the horizon behind the limit is not obsolete.
  EXPECT_FALSE(PacketBuffer::IsObsoleteTimestamp(1000, 100000, 1000));
  // The same pair as above, 99000 samples apart, is obsolete once a horizon of 0 removes the lower
  // bound.
  EXPECT_TRUE(PacketBuffer::IsObsoleteTimestamp(1000, 100000, 0));
  // The timestamp is 256 before the wrap and the limit 100 after it, so they are 356 apart, well
  // within 1000.
  EXPECT_TRUE(PacketBuffer::IsObsoleteTimestamp(0xFFFFFF00u, 100, 1000));  // across the wrap
  EXPECT_EQ(buffer.DiscardAllOldPackets(1100), 1);
  buffer.InsertPacket(MakePacket(1200, 1, 9));
  buffer.DiscardPacketsWithPayloadType(9);
  EXPECT_EQ(Timestamps(&buffer), (std::vector<uint32_t>{1100}));
}

TEST(PacketBufferTest, CountsSamplesOfPrimaryFrames) {
  TickTimer timer;
  PacketBuffer buffer(10, &timer);
  // A duration of 0 stands for a frame that cannot tell its length.
  const size_t durations[] = {0, 480, 0};
  for (uint16_t i = 0; i < 3; ++i) {
    Packet packet = MakePacket(i * 480u, i);
    packet.frame = std::make_unique<FixedFrame>(durations[i]);
    buffer.InsertPacket(std::move(packet));
  }
  // Priority (0, 1) marks this as a redundant copy, so its 5000 samples must not show up in the
  // sum.
  Packet redundant = MakePacket(2000, 9, 0, 1);
  redundant.frame = std::make_unique<FixedFrame>(5000);
  buffer.InsertPacket(std::move(redundant));
  // The first frame takes the 960 passed in, the second gives its own 480 and the third repeats
  // that 480, 1920 in total.
  EXPECT_EQ(buffer.NumSamplesInBuffer(960), 960u + 480 + 480);
}

// Offers no decoders at all; the comfort-noise and DTMF registrations below are expected to
// succeed regardless.
class NullFactory : public AudioDecoderFactory {
 public:
  std::vector<DecoderSpec> GetSupportedDecoders() override { return {}; }
  bool IsSupportedDecoder(const SdpAudioFormat&) override { return false; }
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat&) override { return nullptr; }
};

TEST(PacketBufferTest, InsertPacketListFlushesOnANewCodec) {
  DecoderDatabase db(new rtc::RefCountedObject<NullFactory>());
  ASSERT_EQ(db.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(98, SdpAudioFormat("CN", 16000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(101, SdpAudioFormat("telephone-event", 8000, 1)), 0);
  ASSERT_EQ(db.InsertExternal(0, 0, "pcmu", nullptr), DecoderDatabase::kInvalidPointer);
  TickTimer timer;
  PacketBuffer buffer(10, &timer);
  std::optional<uint8_t> current_pt, current_cng_pt;

  PacketList list;
  list.push_back(MakePacket(0, 0, 13));
  // DTMF goes into the buffer but leaves both current types as they were, so the speech type stays
  // unset.
  list.push_back(MakePacket(160, 1, 101));
  EXPECT_EQ(buffer.InsertPacketList(&list, db, &current_pt, &current_cng_pt), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(current_cng_pt, 13);
  EXPECT_FALSE(current_pt);

  list.push_back(MakePacket(320, 2, 98));  // a new comfort-noise type
  EXPECT_EQ(buffer.InsertPacketList(&list, db, &current_pt, &current_cng_pt),
            PacketBuffer::kFlushed);
  // Type 98 replaces 13, so the packets at 0 and 160 are flushed and only the one at 320 remains.
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 1u);
  EXPECT_EQ(current_cng_pt, 98);

  // Speech of a type the database does not know has no equal rate: flushes too.
  list.push_back(MakePacket(480, 3, 111));
  Packet empty;
  // The type has to match the packet before it. Types are compared before the packet is checked
  // for content, so the default 0 would flush the packet at 480 first.
  empty.payload_type = 111;
  list.push_back(std::move(empty));  // refused: the rest of the list is dropped
  list.push_back(MakePacket(640, 4, 111));
  // Type 111 flushes the packet at 320 and clears the comfort-noise type, then 480 goes in. The
  // empty packet ends the batch before 640, and its code is returned rather than kFlushed.
  EXPECT_EQ(buffer.InsertPacketList(&list, db, &current_pt, &current_cng_pt),
            PacketBuffer::kInvalidPacket);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(current_cng_pt);
  EXPECT_EQ(current_pt, 111);
  EXPECT_EQ(Timestamps(&buffer), (std::vector<uint32_t>{480}));
}

}  // namespace
}  // namespace rtcore_qos
