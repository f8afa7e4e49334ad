/*
 * Pushes one-packet H.264 frames through a real PacketBuffer into the finder and checks which
 * frames come out, in what order and with which references. The fixture is the callback at both
 * ends: what the buffer assembles goes to ManageFrame, and what the finder hands on is collected
 * in complete_. Results are checked right after each frame, and simulated time moves only when a
 * test advances it.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/rtp_frame_reference_finder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

// With picture_id left at -1 the finder works from sequence numbers, and a completed frame's
// picture id is then its sequence number.
struct TestFrame {
  uint16_t seq;
  bool key;
  int picture_id = -1;
  int ref_delta = -1;
  int temporal_id = 0;
  int stream_id = -1;  // -1: no stream-id flag
};

class ReferenceFinderTest : public ::testing::Test,
                            public OnReceivedFrameCallback,
                            public OnCompleteFrameCallback {
 protected:
  void OnFrameAssembled(std::unique_ptr<RtpFrameObject> frame) override {
    finder_.ManageFrame(std::move(frame));
  }
  void OnCompleteFrame(std::unique_ptr<RtpFrameObject> frame) override {
    complete_.push_back(std::move(frame));
  }

  // A one-packet frame.
  void Frame(const TestFrame& frame_desc) {
    RTPHeader header;
    header.sequenceNumber = frame_desc.seq;
    // Derived from the sequence number so that different frames get different timestamps, 3000
    // ticks (33 ms at 90 kHz) per step.
    header.timestamp = frame_desc.seq * 3000u;
    header.markerBit = true;
    RtpVideoHeaderRecord video;
    video.codec = kRtpVideoH264;
    video.is_first_packet_in_frame = true;
    video.h264.frame_begin = true;
    video.h264.picture_id = static_cast<int16_t>(frame_desc.picture_id);
    video.h264.ref_pic_id_delta = static_cast<int16_t>(frame_desc.ref_delta);
    video.h264.temporal_id = static_cast<int16_t>(frame_desc.temporal_id);
    video.h264.stream_id_present = frame_desc.stream_id >= 0;
    // The clamp keeps -1 from becoming 255 in the unsigned field; the flag above already says that
    // there is no id.
    video.h264.stream_id = static_cast<uint8_t>(std::max(frame_desc.stream_id, 0));
    NaluEntry nalu;
    // NAL type 5 is an IDR slice and 1 a non-IDR slice; the low five bits of the payload's 0x65
    // and 0x41 say the same.
    nalu.type = frame_desc.key ? 5 : 1;
    video.h264.AddNalu(nalu);
    const uint8_t payload[] = {0, 0, 0, 1, static_cast<uint8_t>(frame_desc.key ? 0x65 : 0x41)};
    VCMReceivedPacket packet(payload, sizeof(payload), header, 0,
                             frame_desc.key ? kVideoFrameKey : kVideoFrameDelta, video);
    buffer_->InsertPacket(&packet);
  }

  // Padding carries no frame, so the finder has to be told of the sequence number separately.
  void Padding(uint16_t seq) {
    buffer_->OnPaddingPacket(seq);
    finder_.PaddingReceived(seq);
  }

  std::vector<uint16_t> CompletePictureIds() const {
    std::vector<uint16_t> ids;
    for (const auto& frame : complete_) ids.push_back(frame->picture_id);
    return ids;
  }

  // Members are built in this order, so the clock exists before the finder and the buffer that
  // take its address.
  rtcore::SimulatedClock clock_;
  RtpFrameReferenceFinder finder_{7, this, &clock_};
  rtc::scoped_refptr<PacketBuffer> buffer_ = PacketBuffer::Create(7, &clock_, 512, 65536, this);
  std::vector<std::unique_ptr<RtpFrameObject>> complete_;
};

TEST_F(ReferenceFinderTest, GenericDeltaFramesWaitForTheirKeyFrame) {
  Frame({11, false});
  Frame({12, false});
  EXPECT_TRUE(complete_.empty());
  // The key frame opens the group, and the retry of the stash then releases 11 and 12 in order.
  Frame({10, true});
  EXPECT_EQ(CompletePictureIds(), (std::vector<uint16_t>{10, 11, 12}));
  EXPECT_EQ(complete_[0]->num_references, 0u);
  EXPECT_EQ(complete_[2]->num_references, 1u);
  EXPECT_EQ(complete_[2]->references[0], 11);
}

TEST_F(ReferenceFinderTest, PaddingJoinsTheGroupOfPictures) {
  Frame({10, true});
  // Fills the gap between 10 and 12; without it frame 12 would have to wait for 11.
  Padding(11);
  Frame({12, false});
  EXPECT_EQ(CompletePictureIds(), (std::vector<uint16_t>{10, 12}));
}

TEST_F(ReferenceFinderTest, SkippedPictureIdsHoldTheirDependentsBack) {
  Frame({1, true, 10, 0});
  Frame({4, false, 13, 3});  // 11 and 12 skipped
  Frame({5, false, 14, 2});  // refers to 12, not received yet
  EXPECT_EQ(CompletePictureIds(), (std::vector<uint16_t>{10, 13}));
  Frame({3, false, 12, 2});
  Frame({2, false, 11, 1});
  // The reference is the picture id minus the delta: 13 - 3 = 10 is known, so 13 passes, while 14
  // - 2 = 12 waits. Frame 12 therefore releases 14 before 11 arrives.
  EXPECT_EQ(CompletePictureIds(), (std::vector<uint16_t>{10, 13, 12, 14, 11}));
  EXPECT_EQ(complete_[3]->references[0], 12);
}

TEST_F(ReferenceFinderTest, ReferenceDeltaZeroIsALongTermReferenceFrame) {
  Frame({1, true, 10, 0});
  Frame({2, false, 11, 0});
  ASSERT_EQ(complete_.size(), 2u);
  EXPECT_EQ(complete_[1]->num_references, 0u);
}

TEST_F(ReferenceFinderTest, StreamSwitchDropsOlderDeltaFramesAndResetsOnKeyFrames) {
  Frame({10, true, 100, 0, 0, 1});
  Frame({12, false, 101, 1, 0, 1});
  Frame({11, false, 102, 1, 0, 2});  // switch, but older than the last frame: dropped
  Frame({20, true, 500, 0, 0, 2});   // switch on a key frame: reset
  EXPECT_EQ(complete_.size(), 3u);
  // The stream id comes back as the spatial layer, which shows that the last frame is the one from
  // stream 2.
  EXPECT_EQ(complete_.back()->spatial_layer, 2);
}

TEST_F(ReferenceFinderTest, ClearToRefusesFramesJustBehindIt) {
  finder_.ClearTo(1000);
  rtc::LogCaptureForTest logs;
  Frame({990, true, 1, 0});
  EXPECT_TRUE(complete_.empty());
  EXPECT_TRUE(logs.Contains("Seq drop frame clear_seq=1000, frame_seq=990"));
  Frame({1000, true, 2, 0});
  // 40000 is 26536 behind 1000 when wrapped, yet it passes: only frames a short way behind the
  // floor are refused. The floor itself, 1000, passes too.
  Frame({40000, true, 3, 0});
  EXPECT_EQ(complete_.size(), 2u);
}

TEST_F(ReferenceFinderTest, StashKeepsAtMostFiftyOneFrames) {
  rtc::LogCaptureForTest logs;
  Frame({1, true, 1, 0});
  Frame({3, false, 3, 1});  // 2 is missing
  // 52 stashed frames in all.
  for (uint16_t i = 0; i < 51; ++i) Frame({static_cast<uint16_t>(4 + i), false, 2000, 1});
  EXPECT_EQ(logs.Count("Max drop frame picture_id="), 1);
}

TEST_F(ReferenceFinderTest, IdleFlushAfterFiftySeconds) {
  Frame({1, true, 1, 0});
  // One millisecond past the limit. The log capture starts after the advance, so the flush must
  // come from the next frame's arrival.
  clock_.AdvanceTimeMilliseconds(50001);
  rtc::LogCaptureForTest logs;
  Frame({2, false, 2, 1});
  EXPECT_TRUE(logs.Contains("ManageFrame havenot any packet too long ,flush all buffer ssrc=7"));
}

// From state 32760, id 5 is 13 steps ahead: 32760 + 13 = 32773. From state 5, id 32760 is 13 steps
// back: 5 - 13 wraps to 65528.
TEST_F(ReferenceFinderTest, UnwrapFollowsTheShorterWay) {
  EXPECT_EQ(finder_.UnwrapPictureIdForTest(5, 32760), 32773);
  EXPECT_EQ(finder_.UnwrapPictureIdForTest(32760, 5), 65528);
}

}  // namespace
}  // namespace video_coding
}  // namespace rtcore_qos
