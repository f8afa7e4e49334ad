#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_h264.h"

#include <vector>

#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
  Bytes payload;
  bool marker = false;
};

// A NAL unit of `size` bytes with header `header` and a counting body.
Bytes Nalu(uint8_t header, size_t size) {
  Bytes n(size);
  n[0] = header;
  for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>(i);
  return n;
}

std::vector<Sent> Packetize(const std::vector<Bytes>& nalus, size_t max_payload_len,
                            size_t reduction,
                            H264PacketizationMode mode = H264PacketizationMode::NonInterleaved,
                            size_t* planned = nullptr) {
  Bytes frame;
  RTPFragmentationHeader fragmentation;
  fragmentation.VerifyAndAllocateFragmentationHeader(nalus.size());
  fragmentation.fragmentationVectorSize = static_cast<uint16_t>(nalus.size());
  for (size_t i = 0; i < nalus.size(); ++i) {
    fragmentation.fragmentationOffset[i] = frame.size();
    fragmentation.fragmentationLength[i] = nalus[i].size();
    frame.insert(frame.end(), nalus[i].begin(), nalus[i].end());
  }
  RtpPacketizerH264 packetizer(max_payload_len, reduction, mode);
  const size_t count = packetizer.SetPayloadData(frame.data(), frame.size(), &fragmentation);
  if (planned) *planned = count;
  std::vector<Sent> sent;
  RtpPacketToSend packet(nullptr, 0);
  while (packetizer.NextPacket(&packet)) {
    const ByteView<const uint8_t> payload = packet.payload();
    sent.push_back({Bytes(payload.data, payload.data + payload.size), packet.Marker()});
    EXPECT_LE(sent.back().payload.size(), max_payload_len);
  }
  EXPECT_EQ(sent.size(), count);
  if (!sent.empty()) {
    EXPECT_LE(sent.back().payload.size(), max_payload_len - reduction);
  }
  return sent;
}

// SPS with pic_order_cnt_type 2 padded to `size` bytes (the padding follows its stop bit).
Bytes Poc2Sps(size_t size) {
  h264_test::SpsFields fields;
  fields.poc_type = 2;
  Bytes sps = h264_test::WithHeader(0x67, h264_test::BuildSps(fields));
  EXPECT_LE(sps.size(), size);
  sps.resize(size, 0);
  return sps;
}

TEST(RtpPacketizerH264Test, SmallUnitsShareOneStapA) {
  const Bytes sps = Poc2Sps(10);
  const Bytes pps = Nalu(0x68, 4);
  const Bytes idr = Nalu(0x65, 1000);
  const std::vector<Sent> sent = Packetize({sps, pps, idr}, 1200, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].marker);
  Bytes expected = {0x78};  // F and NRI of the SPS, type 24
  for (const Bytes* n : {&sps, &pps, &idr}) {
    expected.push_back(static_cast<uint8_t>(n->size() >> 8));
    expected.push_back(static_cast<uint8_t>(n->size()));
    expected.insert(expected.end(), n->begin(), n->end());
  }
  ASSERT_EQ(sent[0].payload.size(), 1021u);
  EXPECT_EQ(sent[0].payload, expected);
}

TEST(RtpPacketizerH264Test, LargeUnitsAreBalancedFuAFragments) {
  const Bytes nalu = Nalu(0x65, 400);
  const std::vector<Sent> sent = Packetize({nalu}, 1200, 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload[0], 0x7C);
  EXPECT_EQ(sent[0].payload[1], 0x85);
  EXPECT_EQ(sent[1].payload[0], 0x7C);
  EXPECT_EQ(sent[1].payload[1], 0x45);
  EXPECT_FALSE(sent[0].marker);
  EXPECT_TRUE(sent[1].marker);
  Bytes body;
  for (const Sent& s : sent) body.insert(body.end(), s.payload.begin() + 2, s.payload.end());
  EXPECT_EQ(body, Bytes(nalu.begin() + 1, nalu.end()));

  struct Case {
    size_t nalu_size, max_payload_len, reduction;
    std::vector<size_t> sizes;  // payload sizes as sent
  };
  const Case cases[] = {
      {400, 1200, 0, {201, 202}},     {3000, 1200, 0, {1001, 1002, 1002}},
      {300, 1200, 0, {300}},           // below the threshold: a STAP-A of one, sent as the unit
      {300, 1200, 1, {152, 151}},      // the reduction takes it to the threshold
      {2000, 1200, 100, {1051, 952}},  // the last packet leaves 100 bytes free
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nalu_size);
    SCOPED_TRACE(c.reduction);
    std::vector<size_t> sizes;
    for (const Sent& s : Packetize({Nalu(0x41, c.nalu_size)}, c.max_payload_len, c.reduction)) {
      sizes.push_back(s.payload.size());
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(RtpPacketizerH264Test, UnitsAfterAFragmentedOneAreAggregatedAgain) {
  const std::vector<Sent> sent =
      Packetize({Nalu(0x65, 500), Nalu(0x41, 20), Nalu(0x41, 30)}, 1200, 0);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload[0] & 0x1F, 28);
  EXPECT_EQ(sent[1].payload[0] & 0x1F, 28);
  EXPECT_EQ(sent[2].payload[0], 0x58);  // STAP-A with the NRI of the first unit
  EXPECT_EQ(sent[2].payload.size(), 1u + 2 + 20 + 2 + 30);
  EXPECT_TRUE(sent[2].marker);
}

TEST(RtpPacketizerH264Test, SingleNalUnitModeSendsEachUnitAlone) {
  const std::vector<Bytes> nalus = {Nalu(0x67, 10), Nalu(0x68, 4), Nalu(0x65, 1100)};
  const std::vector<Sent> sent = Packetize(nalus, 1200, 50, H264PacketizationMode::SingleNalUnit);
  ASSERT_EQ(sent.size(), 3u);
  // The SPS here does not parse: it goes out as it was given.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].payload, nalus[i]);
    EXPECT_EQ(sent[i].marker, i == 2);
  }
}

TEST(RtpPacketizerH264Test, SpsIsRewrittenAndCounted) {
  rtcore::histograms::ScopedHistogramRecorderForTest histograms;
  h264_test::SpsFields reorder;  // pic_order_cnt_type 0 without VUI
  const Bytes sps_body = h264_test::BuildSps(reorder);
  const Bytes sps = h264_test::WithHeader(0x67, sps_body);
  rtc::Buffer rewritten;
  const uint8_t header = 0x67;
  rewritten.AppendData(&header, 1);
  ASSERT_EQ(
      SpsVuiRewriter::ParseAndRewriteSps(sps_body.data(), sps_body.size(), nullptr, &rewritten),
      SpsVuiRewriter::kSpsRewritten);

  std::vector<Sent> sent =
      Packetize({sps, Nalu(0x41, 50)}, 1200, 0, H264PacketizationMode::SingleNalUnit);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, h264_test::ToBytes(rewritten));

  sent = Packetize({Poc2Sps(12)}, 1200, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, Poc2Sps(12));

  Packetize({Nalu(0x67, 2)}, 1200, 0);  // no SPS at all
  EXPECT_EQ(histograms.Samples("RtCore.Video.H264.SpsValid"), (std::vector<int>{6, 4, 7}));
}

TEST(RtpPacketizerH264DeathTest, PreconditionsAreFatal) {
  EXPECT_DEATH(RtpPacketizerH264(100, 100, H264PacketizationMode::NonInterleaved),
               "max_payload_len > last_packet_reduction_len");
  EXPECT_DEATH(RtpPacketizerH264(100, 0, static_cast<H264PacketizationMode>(2)),
               "Check failed: packetization_mode == H264PacketizationMode::NonInterleaved");
  EXPECT_DEATH(Packetize({Nalu(0x41, 300)}, 200, 0, H264PacketizationMode::SingleNalUnit),
               "Payload size left 200, fragment length 300, packetization mode SingleNalUnit");
}

}  // namespace
}  // namespace rtcore_qos
