/*
 * Tests for the RTCP packet classes: buffer flushing, the common header, and the SR, RR, SDES, BYE
 * and APP formats. The report tests mostly set fields, serialize with Build, check sizes or raw
 * bytes, then read the bytes back with ParseAs into a second object. Refused input is also written
 * out byte by byte, and where a warning is expected a LogCaptureForTest must be alive before the
 * failing call. Several tests reuse an object that already holds values, to show that a failed
 * parse leaves it unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/app.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/bye.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receiver_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sdes.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sender_report.h"

namespace rtcore_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// A 12-byte packet that writes nothing but its fixed bytes (stands in for a PLI here).
class Fixed12 : public RtcpPacket {
 public:
  size_t BlockLength() const override { return 12; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override {
    // Flushes the bytes already buffered when 12 more do not fit, and fails when 12 bytes exceed
    // max_length even in an empty buffer.
    if (!MakeRoom(packet, index, max_length, callback)) return false;
    WriteHeader(1, 206, LengthField(), packet, index);
    for (int i = 0; i < 8; ++i) packet[(*index)++] = 0xEE;
    return true;
  }
};

// Create succeeds without writing a byte, so a failing BuildExternalBuffer must come from the
// empty result and not from Create.
class Empty : public RtcpPacket {
 public:
  size_t BlockLength() const override { return 0; }
  bool Create(uint8_t*, size_t*, size_t, PacketReadyCallback*) const override { return true; }
};

TEST(RtcpPacketTest, FlushesWhatTheBufferHoldsBeforeAPacketThatDoesNotFit) {
  Bytes buffer(104, 0x11);
  CollectingCallback callback;
  // 100 of 104 bytes are taken, so 4 remain for a 12-byte packet. The 100 old bytes go to the
  // callback and the packet then starts at offset 0, which leaves index at 12.
  size_t index = 100;
  Fixed12 pli;
  ASSERT_TRUE(pli.Create(buffer.data(), &index, buffer.size(), &callback));
  ASSERT_EQ(callback.packets.size(), 1u);
  EXPECT_EQ(callback.packets[0].size(), 100u);
  EXPECT_EQ(index, 12u);
  EXPECT_EQ(buffer[0], 0x81);

  callback.packets.clear();
  index = 0;
  // With nothing buffered there is nothing to flush, and 8 bytes cannot hold 12, so the call fails
  // without reaching the callback.
  EXPECT_FALSE(pli.Create(buffer.data(), &index, 8, &callback));
  EXPECT_TRUE(callback.packets.empty());
  EXPECT_FALSE(Empty().BuildExternalBuffer(buffer.data(), buffer.size(), &callback));
  EXPECT_TRUE(callback.packets.empty());

  // Members that fit reach the callback once, as one datagram.
  CompoundPacket compound;
  Fixed12 second;
  // Append takes plain pointers to stack objects; the test keeps ownership and both must live
  // until the compound is built.
  compound.Append(&pli);
  compound.Append(&second);
  EXPECT_EQ(compound.BlockLength(), 24u);
  ASSERT_TRUE(compound.BuildExternalBuffer(buffer.data(), buffer.size(), &callback));
  ASSERT_EQ(callback.packets.size(), 1u);
  EXPECT_EQ(callback.packets[0].size(), 24u);
  // Two members in a 16-byte buffer: two datagrams.
  callback.packets.clear();
  ASSERT_TRUE(compound.BuildExternalBuffer(buffer.data(), 16, &callback));
  EXPECT_EQ(callback.packets.size(), 2u);
}

TEST(RtcpPacketTest, CommonHeaderChecks) {
  struct Case {
    Bytes bytes;
    bool ok;
    const char* warning;
  } cases[] = {
      {{0x80}, false, "Too little data (1 byte) remaining"},
      {{0x80, 0, 0}, false, "Too little data (3 bytes) remaining"},
      {{0x40, 200, 0, 0}, false, "Version must be 2 but was 1"},
      {{0x80, 200, 0, 1},
       false,
       "Buffer too small (4 bytes) to fit an RtcpPacket with a header and 4 bytes."},
      {{0x80, 200, 0, 0}, true, ""},
      {{0xA0, 200, 0, 0}, false, "Padding bit set but 0 payload size specified."},
      {{0xA0, 200, 0, 1, 1, 2, 3, 0}, false, "Padding bit set but 0 padding size specified."},
      {{0xA0, 200, 0, 1, 1, 2, 3, 5},
       false,
       "Too many padding bytes (5) for a packet payload size of 4 bytes."},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a warning logged by an earlier case cannot satisfy this one.
    rtc::LogCaptureForTest log;
    CommonHeader header;
    EXPECT_EQ(header.Parse(c.bytes.data(), c.bytes.size()), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(log.Contains(c.warning)) << c.warning;
    }
  }
  // Length 2 means (2 + 1) * 4 = 12 bytes, 8 of them payload. The last payload byte says 4 bytes
  // are padding, which leaves 4. The four bytes after that are the next packet's header, where
  // NextPacket must point.
  Bytes padded = {0xA0, 201, 0, 2, 1, 2, 3, 4, 0, 0, 0, 4, 0x80, 200, 0, 0};
  CommonHeader header;
  ASSERT_TRUE(header.Parse(padded.data(), padded.size()));
  EXPECT_EQ(header.payload_size_bytes(), 4u);
  EXPECT_EQ(header.packet_size(), 12u);
  EXPECT_EQ(header.NextPacket(), padded.data() + 12);
}

TEST(RtcpReportTest, SenderReportRoundTripsAndCapsBlocks) {
  SenderReport sr;
  sr.SetSenderSsrc(0x12345678);
  sr.SetNtp(rtcore::NtpTime(0x11111111, 0x22222222));
  sr.SetRtpTimestamp(3);
  sr.SetPacketCount(4);
  sr.SetOctetCount(5);
  ReportBlock block;
  block.SetMediaSsrc(9);
  block.SetFractionLost(7);
  // 16777215 is 2^24 - 1, the largest value the 24-bit field holds.
  ASSERT_TRUE(block.SetCumulativeLost(16777215));
  block.SetExtHighestSeqNum(0x10001);
  block.SetJitter(6);
  block.SetLastSr(8);
  block.SetDelayLastSr(10);
  // The count field has five bits, hence 31 blocks at most. The size is then 4 header + 24 sender
  // info + 31 * 24 = 772 bytes.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(sr.AddReportBlock(block));
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(sr.AddReportBlock(block));
  EXPECT_TRUE(log.Contains("Max report blocks reached."));
  EXPECT_EQ(sr.BlockLength(), 772u);

  const Bytes wire = Build(sr);
  ASSERT_EQ(wire.size(), 772u);
  EXPECT_EQ(wire[0], 0x80 | 31);
  // The first block starts at offset 28: four bytes of SSRC, one of fraction lost, then the three
  // bytes of cumulative lost at 33 to 35.
  EXPECT_EQ(Bytes(wire.begin() + 33, wire.begin() + 36), (Bytes{0xFF, 0xFF, 0xFF}));
  SenderReport back;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.sender_ssrc(), 0x12345678u);
  EXPECT_EQ(back.ntp(), rtcore::NtpTime(0x11111111, 0x22222222));
  EXPECT_EQ(back.sender_octet_count(), 5u);
  ASSERT_EQ(back.report_blocks().size(), 31u);
  EXPECT_EQ(back.report_blocks()[30].cumulative_lost(), 16777215u);
  EXPECT_EQ(back.report_blocks()[30].delay_since_last_sr(), 10u);

  // A refused value leaves the earlier one in place.
  EXPECT_FALSE(block.SetCumulativeLost(16777216));
  EXPECT_EQ(block.cumulative_lost(), 16777215u);
  // 52 bytes are 13 words, so length 12 satisfies the common header and the report's own size
  // check has to refuse. The high length byte is already 0, since 772 / 4 - 1 = 192.
  Bytes short_sr(wire.begin(), wire.begin() + 52);
  short_sr[3] = 12;  // claims 31 blocks in 48 bytes of payload
  EXPECT_FALSE(ParseAs(short_sr, &back));
  EXPECT_TRUE(log.Contains("Packet is too small to contain all the data."));
}

TEST(RtcpReportTest, ReceiverReport) {
  ReceiverReport rr;
  rr.SetSenderSsrc(0x01020304);
  EXPECT_EQ(Build(rr), (Bytes{0x80, 0xC9, 0x00, 0x01, 1, 2, 3, 4}));
  ReportBlock block;
  block.SetMediaSsrc(77);
  rr.AddReportBlock(block);
  ReceiverReport back;
  ASSERT_TRUE(ParseAs(Build(rr), &back));
  ASSERT_EQ(back.report_blocks().size(), 1u);
  EXPECT_EQ(back.report_blocks()[0].source_ssrc(), 77u);
  // The count claims one block, but the payload ends after the sender SSRC.
  Bytes truncated = {0x81, 0xC9, 0x00, 0x01, 1, 2, 3, 4};
  EXPECT_FALSE(ParseAs(truncated, &back));
}

TEST(RtcpReportTest, SdesChunkSizesAndParse) {
  // A chunk is SSRC (4), item type (1), length (1), text and at least one zero, rounded up to 4.
  // "a" gives 7, so 8; "ab" fills 8 before the zero, so 12.
  const std::pair<std::string, size_t> sizes[] = {{"", 8}, {"a", 8}, {"ab", 12}, {"abc", 12}};
  for (const auto& [cname, size] : sizes) {
    Sdes sdes;
    ASSERT_TRUE(sdes.AddCName(5, cname));
    EXPECT_EQ(sdes.BlockLength(), 4 + size) << cname;
    const Bytes wire = Build(sdes);
    ASSERT_EQ(wire.size(), 4 + size);
    Sdes back;
    ASSERT_TRUE(ParseAs(wire, &back));
    ASSERT_EQ(back.chunks().size(), 1u);
    EXPECT_EQ(back.chunks()[0].cname, cname);
    EXPECT_EQ(back.BlockLength(), sdes.BlockLength());
  }
  Sdes sdes;
  // The item length is a single byte, so 255 is the longest text. The 31 additions that follow
  // still succeed, which shows that the refused name took no chunk.
  EXPECT_FALSE(sdes.AddCName(1, std::string(256, 'x')));
  for (uint32_t i = 0; i < 31; ++i) ASSERT_TRUE(sdes.AddCName(i, "c"));
  EXPECT_FALSE(sdes.AddCName(31, "c"));

  // A chunk without CNAME is dropped; the parse succeeds.
  Bytes no_cname = {0x81, 202, 0, 2, 0, 0, 0, 9, 2, 1, 'x', 0};
  Sdes back;
  ASSERT_TRUE(ParseAs(no_cname, &back));
  EXPECT_TRUE(back.chunks().empty());
  EXPECT_EQ(back.BlockLength(), 4u);
  // A text that runs past the payload fails and leaves the chunks alone.
  ASSERT_TRUE(ParseAs(Build(sdes), &back));
  Bytes overrun = {0x81, 202, 0, 2, 0, 0, 0, 9, 1, 9, 'x', 0};
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(ParseAs(overrun, &back));
  EXPECT_TRUE(log.Contains("Expected to find text of size 9"));
  EXPECT_EQ(back.chunks().size(), 31u);
  // Both items belong to the one chunk of SSRC 9; a second CNAME there fails the whole parse.
  Bytes two_cnames = {0x81, 202, 0, 3, 0, 0, 0, 9, 1, 1, 'x', 1, 1, 'y', 0, 0};
  EXPECT_FALSE(ParseAs(two_cnames, &back));
  EXPECT_TRUE(log.Contains("Found extra CNAME for same ssrc in chunk #1"));
}

TEST(RtcpReportTest, ByeReasonPaddingAndParse) {
  Bye bye;
  bye.SetSenderSsrc(1);
  // Header 4, SSRC 4, length byte 1 and three characters make exactly 12; a fourth character makes
  // 13, padded to 16.
  ASSERT_TRUE(bye.SetReason("abc"));
  EXPECT_EQ(bye.BlockLength(), 12u);
  ASSERT_TRUE(bye.SetReason("abcd"));
  EXPECT_EQ(bye.BlockLength(), 16u);
  ASSERT_TRUE(bye.SetCsrcs({2, 3}));
  // The sender SSRC shares the five-bit count with the CSRCs, so 31 of them would need 32. The
  // refused call keeps {2, 3}, as the parsed packet shows below.
  EXPECT_FALSE(bye.SetCsrcs(std::vector<uint32_t>(31, 1)));
  const Bytes wire = Build(bye);
  ASSERT_EQ(wire.size(), 24u);
  EXPECT_EQ(wire[0], 0x83);
  EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), (Bytes{0, 0, 0}));
  Bye back;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.sender_ssrc(), 1u);
  EXPECT_EQ(back.csrcs(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(back.reason(), "abcd");

  // A BYE with count 0 is valid and resets the fields left from the previous parse.
  ASSERT_TRUE(ParseAs(Bytes{0x80, 203, 0, 0}, &back));
  EXPECT_EQ(back.sender_ssrc(), 0u);
  EXPECT_TRUE(back.csrcs().empty());
  EXPECT_TRUE(back.reason().empty());
  // Fills the object again, so that the failed parse below has a reason it could damage.
  ASSERT_TRUE(ParseAs(wire, &back));
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(ParseAs(Bytes{0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}, &back));
  EXPECT_TRUE(log.Contains("Invalid reason length: 9"));
  EXPECT_EQ(back.reason(), "abcd");
  EXPECT_FALSE(ParseAs(Bytes{0x82, 203, 0, 1, 0, 0, 0, 1}, &back));
}

TEST(RtcpReportTest, AppIsTwentyBytesWithEightDataBytes) {
  App app;
  app.SetSubType(3);
  app.SetSsrc(7);
  app.SetName(0x41424344);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  app.SetData(data, 8);
  const Bytes wire = Build(app);
  ASSERT_EQ(wire.size(), 20u);
  // Subtype 3 sits in the low five bits of the first byte, and the length field is 20 / 4 - 1 = 4.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x83, 204, 0, 4}));
  EXPECT_EQ(wire[8], 'A');
  EXPECT_EQ(wire[19], 8);

  App back;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.sub_type(), 3);
  EXPECT_EQ(back.ssrc(), 7u);
  EXPECT_EQ(back.name(), 0x41424344u);
  EXPECT_EQ(Bytes(back.data().data(), back.data().data() + back.data().size()),
            Bytes(data, data + 8));
}

TEST(RtcpReportTest, AppParseRefusesShortOrUnalignedPayloadsAndKeepsItsState) {
  App app;
  // SSRC and name only: no data.
  ASSERT_TRUE(ParseAs(Bytes{0x8D, 204, 0, 2, 0, 0, 0, 9, 'N', 'A', 'M', 'E'}, &app));
  EXPECT_EQ(app.sub_type(), 13);
  EXPECT_EQ(app.ssrc(), 9u);
  EXPECT_TRUE(app.data().empty());
  const Bytes refused[] = {
      {0x80, 204, 0, 1, 0, 0, 0, 1},                          // 4-byte payload
      {0xA0, 204, 0, 3, 0, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 2},  // padding leaves 10 bytes
      {0x80, 203, 0, 2, 0, 0, 0, 1, 1, 2, 3, 4},              // not an APP packet
  };
  // Each refused packet carries SSRC 1, so an SSRC still at 9 shows that nothing was stored before
  // the refusal.
  for (const Bytes& wire : refused) {
    EXPECT_FALSE(ParseAs(wire, &app));
    EXPECT_EQ(app.ssrc(), 9u);
  }
}

}  // namespace
}  // namespace rtcp
}  // namespace rtcore_qos
