// A real H.264 stream through the receive side: libx264 pictures packetized into RTP payloads,
// delivered out of order and with losses, depacketized, rewritten by the SPS/PPS tracker,
// stored in the packet buffer and given references by the reference finder, with the NACK
// module asking for what went missing. The completed frames must decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/h264_sps_pps_tracker.h"
#include "qos_client/zamo/rtcore/modules/video_coding/nack_module.h"
#include "qos_client/zamo/rtcore/modules/video_coding/packet_buffer.h"
#include "qos_client/zamo/rtcore/modules/video_coding/rtp_frame_reference_finder.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

using rtp_format_test::Bytes;

struct RtpPacket {
  uint16_t seq;
  uint32_t timestamp;
  Bytes payload;
  bool marker;
};

// The fixture plays every callback role itself, so a frame's path stays inside one object: Receive
// puts a packet into buffer_, an assembled frame comes back through OnFrameAssembled and goes to
// finder_, and a frame with its references settled ends in complete_.
class ReceivePathTest : public ::testing::Test,
                        public OnReceivedFrameCallback,
                        public OnCompleteFrameCallback,
                        public NackSender,
                        public KeyFrameRequestSender {
 protected:
  void OnFrameAssembled(std::unique_ptr<RtpFrameObject> frame) override {
    finder_.ManageFrame(std::move(frame));
  }
  void OnCompleteFrame(std::unique_ptr<RtpFrameObject> frame) override {
    complete_.push_back(std::move(frame));
  }
  // Requests are appended without removing repeats, so a sequence number asked for twice makes the
  // later comparison fail.
  void SendNack(const std::vector<uint16_t>& seqs) override {
    nacked_.insert(nacked_.end(), seqs.begin(), seqs.end());
  }
  void RequestKeyFrame() override { ++keyframe_requests_; }
  void GetLtrRecoveryInfo(LtrRecoveryInfo*) override {}
  bool IsLtrEnabled() override { return false; }
  void SendLtrRecoveryRequest(uint64_t) override {}

  // The ASSERT macros leave only this function when they fail; the calling test carries on with
  // its next packet.
  void Receive(const RtpPacket& rtp) {
    auto depacketizer = RtpDepacketizer::Create(kRtpVideoH264);
    DepacketizedPayload parsed;
    ASSERT_TRUE(depacketizer->Parse(&parsed, rtp.payload.data(), rtp.payload.size()));
    RTPHeader header;
    header.sequenceNumber = rtp.seq;
    header.timestamp = rtp.timestamp;
    header.markerBit = rtp.marker;
    VCMReceivedPacket packet(parsed.payload, parsed.payload_length, header, 0, parsed.frame_type,
                             parsed.video);
    // The NACK module sees the packet before the tracker and the buffer do, and its return value
    // must be in the packet before InsertPacket takes it.
    packet.timesNacked = nack_.OnReceivedPacket(packet);
    ASSERT_EQ(tracker_.FixBitstream(&packet), SpsPpsTracker::kInsert);
    ASSERT_TRUE(buffer_->InsertPacket(&packet));
  }

  // Members are destroyed from the bottom up: the frames in complete_ go before buffer_, and
  // clock_, whose address three members were given, goes last.
  rtcore::SimulatedClock clock_;
  SpsPpsTracker tracker_;
  NackModule nack_{&clock_, this, this, nullptr};
  RtpFrameReferenceFinder finder_{1, this, &clock_};
  rtc::scoped_refptr<PacketBuffer> buffer_ = PacketBuffer::Create(1, &clock_, 512, 65536, this);
  std::vector<std::unique_ptr<RtpFrameObject>> complete_;
  std::vector<uint16_t> nacked_;
  int keyframe_requests_ = 0;
};

TEST_F(ReceivePathTest, ReorderedAndLossyStreamBecomesDecodableFrames) {
  h264_test::EncodeOptions options;
  options.frames = 12;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(pictures.size(), 12u);

  // Packetize, numbering across the sequence wrap.
  std::vector<RtpPacket> sent;
  // 65535 is 35 steps further on, so a 37th packet would be numbered 0.
  uint16_t seq = 65500;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const Bytes& au = pictures[i].data;
    std::vector<Bytes> nalus;
    // The offsets skip the start codes, because the packetizer is handed bare NAL units.
    for (const auto& index : rtcore::H264::FindNaluIndices(au.data(), au.size())) {
      nalus.emplace_back(au.begin() + index.payload_start_offset,
                         au.begin() + index.payload_start_offset + index.payload_size);
    }
    RtpVideoHeaderH264 h264;
    auto packetizer = RtpPacketizer::Create(kRtpVideoH264, 400, 0, &h264,
                                            pictures[i].key ? kVideoFrameKey : kVideoFrameDelta);
    for (const auto& packet : rtp_format_test::PacketizeFrame(packetizer.get(), nalus, 400, 0)) {
      // All packets of a picture share one timestamp: 0 for the first picture, 3000 for the
      // second, 33000 for the twelfth.
      sent.push_back({seq++, static_cast<uint32_t>(i * 3000), packet.payload, packet.marker});
    }
  }
  // The picks below need this length. With 21 packets the lost indices are 3, 10 and 19, all
  // distinct, and the 18 delivered ones leave room for both swaps.
  ASSERT_GT(sent.size(), 20u);

  // Lose three packets (never the first), swap two pairs.
  const std::set<size_t> lost_index = {3, sent.size() / 2, sent.size() - 2};
  std::vector<RtpPacket> delivered;
  std::vector<uint16_t> lost;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (lost_index.count(i)) {
      lost.push_back(sent[i].seq);
    } else {
      delivered.push_back(sent[i]);
    }
  }
  // Index 3 is already gone, so these are sent[7] and sent[8]; after the swap 65508 arrives before
  // 65507.
  std::swap(delivered[6], delivered[7]);
  std::swap(delivered[delivered.size() - 5], delivered[delivered.size() - 4]);
  // A packet arriving after a newer one was missing for a moment and is asked for too.
  std::vector<uint16_t> expected_nacks = lost;
  // After a swap the higher index holds the older packet, here 65507, which is the late one.
  expected_nacks.push_back(delivered[7].seq);
  expected_nacks.push_back(delivered[delivered.size() - 4].seq);

  for (const RtpPacket& packet : delivered) Receive(packet);
  // Retransmissions come only after everything else, so the pictures with gaps stay incomplete
  // until here.
  for (const RtpPacket& packet : sent) {
    if (std::count(lost.begin(), lost.end(), packet.seq)) Receive(packet);  // retransmissions
  }

  // Both lists are sorted as plain numbers, so the wrap does not matter and only the contents are
  // compared.
  std::sort(expected_nacks.begin(), expected_nacks.end());
  std::sort(nacked_.begin(), nacked_.end());
  EXPECT_EQ(nacked_, expected_nacks);
  // Retransmission alone has to repair the stream, without falling back on a new key frame.
  EXPECT_EQ(keyframe_requests_, 0);

  // No B-frames: RTP timestamp order is decode order.
  ASSERT_EQ(complete_.size(), pictures.size());
  // A picture with a gap can finish after later ones have arrived, so completion order is not
  // relied on.
  std::sort(complete_.begin(), complete_.end(),
            [](const auto& a, const auto& b) { return a->TimeStamp() < b->TimeStamp(); });
  std::vector<Bytes> units;
  for (const auto& frame : complete_) {
    units.emplace_back(frame->Buffer(), frame->Buffer() + frame->Length());
  }
  EXPECT_EQ(complete_[0]->frame_type(), kVideoFrameKey);
  EXPECT_EQ(complete_[0]->num_references, 0u);
  EXPECT_EQ(complete_[1]->num_references, 1u);
  // A wrong byte order or a missing piece in a rebuilt frame would show up here as a lower frame
  // count or a wrong size.
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(units);
  EXPECT_EQ(decoded.frames, 12);
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 240);
}

}  // namespace
}  // namespace video_coding
}  // namespace rtcore_qos
