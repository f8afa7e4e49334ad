// The RTP demuxer: pairs kept once, removal, and delivery to every sink of an SSRC.
#include "qos_client/zamo/rtcore/call/rtp_stream_receiver_controller.h"

#include <vector>

#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"

namespace rtcore_qos {
namespace {

class CountingSink : public RtpPacketSinkInterface {
 public:
  void OnRtpPacket(const RtpPacketReceived& packet) override { seen.push_back(packet.Ssrc()); }
  std::vector<uint32_t> seen;
};

RtpPacketReceived Packet(uint32_t ssrc) {
  RtpPacketReceived packet;
  packet.SetSsrc(ssrc);
  packet.SetPayloadType(97);
  return packet;
}

TEST(RtpStreamReceiverControllerTest, PairsAreKeptOnceAndRemovedOnce) {
  RtpStreamReceiverController demuxer;
  CountingSink sink;
  demuxer.AddSink(1, &sink);
  demuxer.AddSink(1, &sink);
  EXPECT_TRUE(demuxer.OnRtpPacket(Packet(1)));
  EXPECT_EQ(sink.seen.size(), 1u);
  EXPECT_TRUE(demuxer.RemoveSink(&sink));
  EXPECT_FALSE(demuxer.RemoveSink(&sink));
  EXPECT_FALSE(demuxer.OnRtpPacket(Packet(1)));
  EXPECT_EQ(sink.seen.size(), 1u);
}

TEST(RtpStreamReceiverControllerTest, EverySinkOfTheSsrcReceivesEachPacket) {
  RtpStreamReceiverController demuxer;
  CountingSink first;
  CountingSink second;
  CountingSink other;
  demuxer.AddSink(7, &first);
  demuxer.AddSink(7, &second);
  demuxer.AddSink(8, &other);
  demuxer.AddSink(9, &first);  // one sink under two SSRCs
  EXPECT_TRUE(demuxer.OnRtpPacket(Packet(7)));
  EXPECT_TRUE(demuxer.OnRtpPacket(Packet(9)));
  EXPECT_FALSE(demuxer.OnRtpPacket(Packet(10)));  // no sink: nobody sees it
  EXPECT_EQ(first.seen, (std::vector<uint32_t>{7, 9}));
  EXPECT_EQ(second.seen, (std::vector<uint32_t>{7}));
  EXPECT_TRUE(other.seen.empty());
  // Removing a sink removes it under every SSRC.
  EXPECT_TRUE(demuxer.RemoveSink(&first));
  EXPECT_TRUE(demuxer.OnRtpPacket(Packet(7)));
  EXPECT_FALSE(demuxer.OnRtpPacket(Packet(9)));
  EXPECT_EQ(first.seen.size(), 2u);
}

}  // namespace
}  // namespace rtcore_qos
