/*
 * Drives the packet buffer through its public calls and checks the frames it hands back. Most
 * tests use a fixture that is itself the frame callback, so a frame completed by an insert is
 * already in `frames_` when that insert returns. They cover assembly in and out of order, the
 * sequence wrap, padding, clearing, growth and failed copies, then the fields a frame takes from
 * its packets. The last test moves frames to a second thread, which clears them while packets
 * still arrive.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/packet_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

// An aggregate, so a test names just sequence number, begin, marker and timestamp and leaves the
// rest at a plain H.264 delta packet.
struct TestPacket {
  uint16_t seq;
  bool begin;
  bool marker;
  uint32_t timestamp;
  std::vector<uint8_t> nalu_types = {1};
  int frame_type = kVideoFrameDelta;
  RtpVideoCodecTypes codec = kRtpVideoH264;
  int times_nacked = -1;
};

// `frames_` is declared after `buffer_` and `clock_`, so it is destroyed first and no frame
// outlives what it refers to.
class PacketBufferTest : public ::testing::Test, public OnReceivedFrameCallback {
 protected:
  void OnFrameAssembled(std::unique_ptr<RtpFrameObject> frame) override {
    frames_.push_back(std::move(frame));
  }

  // Replaces the default buffer of 16 to 64 slots for tests that depend on exact sizes.
  void Create(size_t start, size_t max) {
    buffer_ = PacketBuffer::Create(0x1234, &clock_, start, max, this);
  }

  // Payload of a packet: its sequence number's low byte repeated, so copies can be checked.
  static std::vector<uint8_t> Payload(uint16_t seq) { return std::vector<uint8_t>(3, seq & 0xFF); }

  bool Insert(const TestPacket& packet_desc) {
    RTPHeader header;
    header.sequenceNumber = packet_desc.seq;
    header.timestamp = packet_desc.timestamp;
    header.markerBit = packet_desc.marker;
    // The arrival time is derived from the sequence number, so a test can tell which packet a
    // frame's arrival time came from.
    header.arrival_time_ms = 1000 + packet_desc.seq;
    RtpVideoHeaderRecord video;
    video.codec = packet_desc.codec;
    video.is_first_packet_in_frame = packet_desc.begin;
    video.h264.frame_begin = packet_desc.begin;
    for (uint8_t type : packet_desc.nalu_types) {
      NaluEntry entry;
      entry.type = type;
      video.h264.AddNalu(entry);
    }
    const std::vector<uint8_t> payload = Payload(packet_desc.seq);
    VCMReceivedPacket packet(payload.data(), payload.size(), header, 5000, packet_desc.frame_type,
                             video);
    packet.timesNacked = packet_desc.times_nacked;
    return buffer_->InsertPacket(&packet);
  }

  // Inserts a one-packet frame.
  bool InsertFrame(uint16_t seq) { return Insert({seq, true, true, seq * 3000u}); }

  rtcore::SimulatedClock clock_{1000000};
  rtc::scoped_refptr<PacketBuffer> buffer_ = PacketBuffer::Create(0x1234, &clock_, 16, 64, this);
  std::vector<std::unique_ptr<RtpFrameObject>> frames_;
};

TEST_F(PacketBufferTest, AssemblesAContinuousFrameAndCopiesItsPayloads) {
  EXPECT_TRUE(Insert({100, true, false, 90}));
  EXPECT_TRUE(Insert({101, false, false, 90}));
  EXPECT_TRUE(frames_.empty());
  // The only packet with a nack count, so the frame's count of 2 must be the maximum over its
  // packets and not the first packet's -1.
  EXPECT_TRUE(Insert({102, false, true, 90, {1}, kVideoFrameDelta, kRtpVideoH264, 2}));
  ASSERT_EQ(frames_.size(), 1u);
  const RtpFrameObject& frame = *frames_[0];
  EXPECT_EQ(frame.first_seq_num(), 100);
  EXPECT_EQ(frame.last_seq_num(), 102);
  EXPECT_EQ(frame.Length(), 9u);
  EXPECT_EQ(frame.Size(), 9u + 8u);  // decoder padding behind H.264
  const uint8_t expected[] = {100, 100, 100, 101, 101, 101, 102, 102, 102};
  EXPECT_EQ(std::memcmp(frame.Buffer(), expected, sizeof(expected)), 0);
  // The earliest arrival among the three packets, 1000 + 100 from the first one.
  EXPECT_EQ(frame.ArrivalTimeMs(), 1100);
  EXPECT_EQ(frame.times_nacked(), 2);
  EXPECT_TRUE(frame.IsRetransmitted());
  EXPECT_EQ(frame.timestamp, 90u);
}

TEST_F(PacketBufferTest, FrameWithoutBeginFlagWaitsForABeginPacketBeforeIt) {
  Insert({11, false, false, 30});
  Insert({12, false, true, 30});
  EXPECT_TRUE(frames_.empty());
  // The begin packet starts the run, and the forward scan then takes in 11 and 12, which were
  // stored but not yet continuous.
  Insert({10, true, false, 30});
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 10);
  EXPECT_EQ(frames_[0]->last_seq_num(), 12);
}

TEST_F(PacketBufferTest, MarkerFirstIsFoundWhenTheLastMissingPacketArrives) {
  Insert({22, false, true, 60});
  // The scan marks 20 continuous and stops at the hole at 21, so the stored marker is not reached
  // yet.
  Insert({20, true, false, 60});
  EXPECT_TRUE(frames_.empty());
  Insert({21, false, false, 60});
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 20);
}

// In the ring of 16 these numbers occupy slots 14, 15, 0 and 1, so both the sequence number and
// the slot index wrap within one frame.
TEST_F(PacketBufferTest, FrameAcrossTheSequenceWrapIsAssembled) {
  Insert({65534, true, false, 7});
  Insert({65535, false, false, 7});
  Insert({0, false, false, 7});
  Insert({1, false, true, 7});
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 65534);
  EXPECT_EQ(frames_[0]->last_seq_num(), 1);
  EXPECT_EQ(frames_[0]->Length(), 12u);
}

TEST_F(PacketBufferTest, BackToBackFramesWithOneTimestampAreTakenTogether) {
  Insert({1, true, false, 500});
  Insert({2, false, true, 500});
  ASSERT_EQ(frames_.size(), 1u);
  // The backward walk only looks at timestamps, so it runs over the first frame's packets.
  Insert({3, true, false, 500});
  // From 4 the walk passes 3, 2 and 1 and stops at the free slot 0: four packets of 3 bytes give
  // the 12 bytes expected below.
  Insert({4, false, true, 500});
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1]->first_seq_num(), 1);
  EXPECT_EQ(frames_[1]->Length(), 12u);
}

TEST_F(PacketBufferTest, BackwardWalkStopsAtAPacketOfAnotherRound) {
  Create(8, 8);
  // Slot 7 holds number 7, not 15, though its timestamp matches the frame of number 16.
  Insert({7, false, false, 1});
  // Number 16 falls in slot 0, so the walk looks at slot 7 next and finds 7 where 15 would have to
  // be.
  Insert({16, true, true, 1});
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 16);
  EXPECT_EQ(frames_[0]->Length(), 3u);
}

TEST_F(PacketBufferTest, PaddingCompletesContinuityForTheNextFrame) {
  InsertFrame(1);
  // No begin flag and number 2 missing before it, so 3 is stored without becoming continuous.
  Insert({3, false, true, 999});
  EXPECT_EQ(frames_.size(), 1u);
  // Takes 2 out of the missing set and retries 3, which still has no stored continuous packet
  // before it.
  buffer_->OnPaddingPacket(2);
  // The padding gives no frame begin, so a frame still needs its own begin flag.
  EXPECT_EQ(frames_.size(), 1u);
  Insert({4, true, true, 1200});
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_TRUE(buffer_->MissingPackets().empty());
}

TEST_F(PacketBufferTest, DuplicatesAreAcceptedOnce) {
  EXPECT_TRUE(InsertFrame(5));
  // The second insert reports success, since the packet is already there, but must not deliver the
  // frame again.
  EXPECT_TRUE(InsertFrame(5));
  EXPECT_EQ(frames_.size(), 1u);
}

TEST_F(PacketBufferTest, AfterClearToLateRetransmissionsAreRefusedButFarOnesRestart) {
  for (uint16_t s = 100; s <= 110; ++s) InsertFrame(s);
  // Leaves the first number at 111, so the late 105 is 6 behind it.
  buffer_->ClearTo(110, false);
  EXPECT_FALSE(InsertFrame(105));
  // 1000 or more behind: the stream restarted; the packet is stored and becomes the first.
  const uint16_t far = static_cast<uint16_t>(111 - 1000);
  const size_t before = frames_.size();
  EXPECT_TRUE(InsertFrame(far));
  EXPECT_EQ(frames_.size(), before + 1);
  // The restart moved the first number to `far` and the buffer still counts as cleared, so a
  // packet 5 behind the new first number is refused again.
  EXPECT_FALSE(InsertFrame(static_cast<uint16_t>(far - 5)));
}

TEST_F(PacketBufferTest, ClearToFreesPacketsAndTheirMissingEntries) {
  Insert({10, true, false, 1});
  Insert({13, false, true, 1});
  EXPECT_EQ(buffer_->MissingPackets().size(), 2u);
  // Summarizing is on here, so the logging branch of the walk runs as well, including over 11 and
  // 12, which were never stored.
  buffer_->ClearTo(13, true);
  EXPECT_TRUE(buffer_->MissingPackets().empty());
  // FindPacket does not lock by itself, so the test holds the lock around the call.
  rtc::ScopedCriticalSection lock(buffer_->lock());
  EXPECT_EQ(buffer_->FindPacket(10), nullptr);
}

TEST_F(PacketBufferTest, MissingSetKeepsAtMostTheLast1000Numbers) {
  // Packets of unfinished frames: a completed frame would purge the numbers before it.
  Insert({0, false, false, 1});
  Insert({5, false, false, 1});
  EXPECT_EQ(buffer_->MissingPackets(), (std::set<uint16_t, SeqNumOlderThan>{1, 2, 3, 4}));
  // The limit is 3000 - 1000 = 2000. The entries 1 to 4 are older and go, and only the numbers
  // from 2001 up to 2999 are added.
  Insert({3000, false, false, 1});
  const auto missing = buffer_->MissingPackets();
  ASSERT_EQ(missing.size(), 999u);
  EXPECT_EQ(*missing.begin(), 2001);
  EXPECT_EQ(*missing.rbegin(), 2999);
}

TEST_F(PacketBufferTest, GrowsOnCollisionWithItsLogLine) {
  rtc::LogCaptureForTest logs;
  Create(512, 65536);
  Insert({0, true, false, 1});
  // 0 and 512 share slot 0 of 512; one doubling separates them into slots 0 and 512 of 1024.
  Insert({512, false, true, 1});
  EXPECT_EQ(buffer_->size(), 1024u);
  // The ssrc is logged in decimal: 4660 is the fixture's 0x1234.
  EXPECT_TRUE(logs.Contains("<ZAMO> PacketBuffer size expanded to new size=1024 ssrc=4660"));
  rtc::ScopedCriticalSection lock(buffer_->lock());
  EXPECT_NE(buffer_->FindPacket(0), nullptr);
  EXPECT_NE(buffer_->FindPacket(512), nullptr);
}

TEST_F(PacketBufferTest, CollisionAtTheMaximumClearsEverything) {
  rtc::LogCaptureForTest logs;
  Create(16, 16);
  Insert({0, true, false, 1});
  Insert({1, false, false, 1});
  // Collides with 0 in slot 0 and cannot grow. The buffer empties itself, losing 1 along with 0,
  // and then stores 16, so the insert still succeeds.
  EXPECT_TRUE(Insert({16, true, false, 2}));
  EXPECT_TRUE(
      logs.Contains("PacketBuffer is already at max size (16), failed to increase size. "
                    "Clearing PacketBuffer."));
  rtc::ScopedCriticalSection lock(buffer_->lock());
  EXPECT_EQ(buffer_->FindPacket(1), nullptr);
  EXPECT_NE(buffer_->FindPacket(16), nullptr);
}

TEST_F(PacketBufferTest, KeyFramePacketTimesAreKept) {
  EXPECT_FALSE(buffer_->LastPacketTimeMs());
  InsertFrame(1);
  EXPECT_EQ(buffer_->LastPacketTimeMs(), clock_.NowMillis());
  EXPECT_FALSE(buffer_->LastKeyFramePacketTimeMs());
  clock_.AdvanceTimeMilliseconds(10);
  // The clock was advanced by 10 ms, so the key-frame time must come from this packet and not from
  // the first insert.
  Insert({2, true, true, 100, {5}, kVideoFrameKey});
  EXPECT_EQ(buffer_->LastKeyFramePacketTimeMs(), clock_.NowMillis());
  buffer_->Clear();
  EXPECT_FALSE(buffer_->LastPacketTimeMs());
}

// A buffer whose copies fail, as when a frame's packets were overwritten meanwhile.
class FailingCopyBuffer : public PacketBuffer {
 public:
  FailingCopyBuffer(rtcore::Clock* clock, OnReceivedFrameCallback* callback)
      : PacketBuffer(1, clock, 16, 16, callback) {}
  bool CopyBitstream(const RtpFrameObject*, uint8_t*, size_t) override { return false; }
};

TEST_F(PacketBufferTest, FrameWhoseCopyFailsIsDroppedAndCountedAsLost) {
  // RefCountedObject supplies the reference counting, as Create does for the plain buffer; the
  // base's virtual CopyBitstream lets the failure reach the frame while it is being built.
  buffer_ = new rtc::RefCountedObject<FailingCopyBuffer>(&clock_, this);
  Insert({1, true, false, 1});
  Insert({2, false, true, 1});
  EXPECT_TRUE(frames_.empty());
  EXPECT_EQ(buffer_->lost_frames(), 1u);
  rtc::ScopedCriticalSection lock(buffer_->lock());
  // The dropped frame's slots are freed too, so its packets cannot be found any more.
  EXPECT_EQ(buffer_->FindPacket(1), nullptr);
}

// Key-frame detection and the other fields the frame takes from its packets.
struct KeyFrameCase {
  const char* name;
  RtpVideoCodecTypes codec;
  // Despite its name, passed for each packet of the case, not just the first.
  int first_packet_type;
  std::vector<std::vector<uint8_t>> nalus;  // per packet
  int expected_type;
};

// An H.264 frame holding a NAL unit of type 5 is a key frame although its packets say delta, and
// one without it is a delta frame although they say key. An HEVC frame keeps the type its packets
// carry.
TEST_F(PacketBufferTest, FrameTypeFollowsTheNalUnitsOfH264AndTheFirstPacketOtherwise) {
  const KeyFrameCase cases[] = {
      {"idr in third packet", kRtpVideoH264, kVideoFrameDelta, {{7}, {8}, {5}}, kVideoFrameKey},
      {"sps pps non-idr", kRtpVideoH264, kVideoFrameKey, {{7, 8}, {1}, {1}}, kVideoFrameDelta},
      {"hevc keeps type", kRtpVideoHevc, kVideoFrameKey, {{1}, {1}, {1}}, kVideoFrameKey},
  };
  uint16_t seq = 1000;
  for (const KeyFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that the count of one below belongs to this case alone. The sequence number runs
    // on between cases, so no packet is taken for a duplicate.
    frames_.clear();
    for (size_t i = 0; i < c.nalus.size(); ++i) {
      Insert({seq++, i == 0, i + 1 == c.nalus.size(), seq * 10u, c.nalus[i], c.first_packet_type,
              c.codec});
    }
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0]->frame_type(), c.expected_type);
    EXPECT_EQ(frames_[0]->GetFrameType(), c.expected_type);
  }
}

TEST_F(PacketBufferTest, TimingComesFromTheLastPacketOnlyWhenItCarriesFlags) {
  InsertFrame(1);
  ASSERT_EQ(frames_.size(), 1u);
  // With no timing flags on the packet, the frame reports no timing and its times stay 0.
  EXPECT_EQ(frames_[0]->TimingPresent(), 0);
  EXPECT_EQ(frames_[0]->TimingMs(EncodedImage::kEncodeStart), 0);
  EXPECT_FALSE(frames_[0]->IsRetransmitted());

  // Built by hand because TestPacket has no fields for timing or rotation.
  RTPHeader header;
  header.sequenceNumber = 2;
  header.markerBit = true;
  RtpVideoHeaderRecord video;
  video.codec = kRtpVideoH264;
  video.is_first_packet_in_frame = true;
  video.h264.frame_begin = true;
  video.timing_flags = 1;
  video.video_timing.encode_finish_delta_ms = 7;
  video.rotation = 90;
  const uint8_t payload[] = {1};
  VCMReceivedPacket packet(payload, 1, header, 5000, kVideoFrameDelta, video);
  packet.receive_time_ms = 4242;
  buffer_->InsertPacket(&packet);
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1]->TimingPresent(), 1);
  // The encode times are deltas on the base of 5000 given to the packet, so a delta of 7 becomes
  // 5007. The receive time below is taken as it stands.
  EXPECT_EQ(frames_[1]->TimingMs(EncodedImage::kEncodeFinish), 5007);
  EXPECT_EQ(frames_[1]->TimingMs(EncodedImage::kReceiveFinish), 4242);
  EXPECT_EQ(frames_[1]->Rotation(), 90);
}

// Frames handed from the packet thread to a consumer that copies, destroys and clears them,
// as the decoding side does.
class FrameQueue : public OnReceivedFrameCallback {
 public:
  void OnFrameAssembled(std::unique_ptr<RtpFrameObject> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
    cond_.notify_one();
  }
  // Null after a 5 s wait.
  std::unique_ptr<RtpFrameObject> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers frames queued before the wait began as well as spurious wakeups. The
    // time limit turns a lost frame into a failed test instead of a hang.
    if (!cond_.wait_for(lock, std::chrono::seconds(5), [this] { return !frames_.empty(); })) {
      return nullptr;
    }
    auto frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::unique_ptr<RtpFrameObject>> frames_;
};

TEST(PacketBufferThreadTest, FramesAreCopiedAndClearedOnAnotherThreadWhilePacketsArrive) {
  rtcore::SimulatedClock clock;
  FrameQueue queue;
  // The 500 numbers fit in 512 slots without a collision, so however far the consumer falls
  // behind, the buffer never reaches 1024 and never has to clear itself.
  auto buffer = PacketBuffer::Create(1, &clock, 16, 1024, &queue);
  constexpr uint16_t kFrames = 500;
  std::thread producer([&] {
    for (uint16_t seq = 0; seq < kFrames; ++seq) {
      RTPHeader header;
      header.sequenceNumber = seq;
      header.timestamp = seq;
      header.markerBit = true;
      RtpVideoHeaderRecord video;
      video.h264.frame_begin = true;
      // The first byte is the low byte of the sequence number, which lets the consumer check that
      // a frame carries its own packet's data.
      const uint8_t payload[] = {static_cast<uint8_t>(seq), 1, 2};
      VCMReceivedPacket packet(payload, sizeof(payload), header, 0, kVideoFrameDelta, video);
      buffer->InsertPacket(&packet);
    }
  });
  int consumed = 0;
  for (; consumed < kFrames; ++consumed) {
    std::unique_ptr<RtpFrameObject> frame = queue.Pop();
    // Leaves the loop instead of returning, because the producer must still be joined: destroying
    // a joinable std::thread ends the program.
    if (!frame) break;
    uint8_t copy[3];
    EXPECT_TRUE(frame->CopyBitstream(copy, sizeof(copy)));
    EXPECT_EQ(copy[0], static_cast<uint8_t>(frame->first_seq_num()));
    // Frees the packet while the producer inserts newer ones. These are always ahead of the
    // cleared number, so none of them is refused as late.
    buffer->ClearTo(frame->last_seq_num(), false);
  }
  producer.join();
  EXPECT_EQ(consumed, kFrames);
}

}  // namespace
}  // namespace video_coding
}  // namespace rtcore_qos
