/*
 * Drives rtp::Packet through its received and to-send subclasses: parsing hand-written datagrams,
 * walking extension blocks, building packets, respecting the capacity and sharing buffers.
 * WithBlock wraps extension elements into a datagram, and Wire snapshots a packet's bytes. Packets
 * are reused from step to step within a test, so the order of the steps matters. Several checks
 * match exact log text and break when a message is reworded.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy, so later writes to the packet don't change the snapshot.
Bytes Wire(const rtp::Packet& packet) {
  return Bytes(packet.data(), packet.data() + packet.size());
}

TEST(RtpPacketTest, RefusesMalformedDatagrams) {
  RtpPacketReceived packet;
  // 0x80 is version 2 without padding, extension or CSRCs, and 0x60 is payload type 96 without
  // marker. Sequence number 1, timestamp 2 and SSRC 3 complete the 12-byte fixed header.
  Bytes p = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  ASSERT_TRUE(packet.Parse(p.data(), p.size()));
  EXPECT_EQ(packet.payload_size(), 0u);
  EXPECT_TRUE(packet.payload().empty());
  EXPECT_FALSE(packet.Parse(p.data(), 11));
  EXPECT_EQ(packet.size(), 12u);  // cleared
  // The version sits in the top two bits: 0x40 is version 1 and 0xC0 is version 3.
  for (uint8_t first : {0x40, 0xC0}) {
    p[0] = first;
    EXPECT_FALSE(packet.Parse(p.data(), p.size())) << int{first};
  }

  rtc::LogCaptureForTest log;
  // 0xA0 adds the P bit, which makes the last byte the padding length. That length counts itself,
  // so 0 is invalid.
  Bytes padded = {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 0};
  EXPECT_FALSE(packet.Parse(padded.data(), padded.size()));
  EXPECT_TRUE(log.Contains("error pad pkt: pad_len:0, ssrc:3, sn:1, pt:96"));
  // A header-only parse ignores the padding length, so all 4 bytes after the header count as
  // payload.
  ASSERT_TRUE(packet.Parse(padded.data(), padded.size(), /*header_only=*/true));
  EXPECT_EQ(packet.payload_size(), 4u);
  // Only 4 bytes follow the 12-byte header, so 5 bytes of padding can't fit.
  padded.back() = 5;
  EXPECT_FALSE(packet.Parse(padded.data(), padded.size()));
  EXPECT_TRUE(log.Contains("error pad pkt: pad_len:5, pkt_len:16"));
  EXPECT_TRUE(packet.Parse(padded.data(), padded.size(), true));
  // Of the 4 bytes after the header, 3 are padding and 1 is left as payload.
  padded.back() = 3;
  ASSERT_TRUE(packet.Parse(padded.data(), padded.size()));
  EXPECT_EQ(packet.padding_size(), 3u);
  EXPECT_EQ(packet.payload_size(), 1u);
}

// Header with the X bit (SSRC 3) followed by a one-byte block of `elements`.
Bytes WithBlock(const Bytes& elements, uint16_t profile = 0xBEDE) {
  Bytes p = {0x90,
             0x60,
             0,
             1,
             0,
             0,
             0,
             2,
             0,
             0,
             0,
             3,
             static_cast<uint8_t>(profile >> 8),
             static_cast<uint8_t>(profile)};
  // The length field counts 32-bit words without the block's own 4-byte header, rounded up: 10
  // element bytes give 3 words.
  const size_t words = (elements.size() + 3) / 4;
  p.push_back(0);
  p.push_back(static_cast<uint8_t>(words));
  p.insert(p.end(), elements.begin(), elements.end());
  // 16 is the fixed header plus the block header. The fill bytes are zero, which a walker reads as
  // padding elements.
  p.resize(16 + 4 * words, 0);
  p.push_back(0xAB);  // payload
  return p;
}

TEST(RtpPacketTest, WalksTheExtensionBlock) {
  RtpHeaderExtensionMap map;
  map.RegisterByType(1, kRtpExtensionTransmissionTimeOffset);
  map.RegisterByType(2, kRtpExtensionAudioLevel);
  RtpPacketReceived packet;
  int32_t offset = 0;

  // Padding elements skipped; id 15 ends the walk before the audio level.
  Bytes p = WithBlock({0x00, 0x12, 0xFF, 0xFF, 0xFE, 0xF0, 0x20, 0x85});
  ASSERT_TRUE(packet.Parse(p.data(), p.size()));
  // Parse records elements by id and the map gives the ids their types. It is applied once; the
  // later Parse calls in this test rely on it still being in force.
  packet.IdentifyExtensions(map);
  ASSERT_TRUE(packet.GetExtension<TransmissionOffset>(&offset));
  // 0x12 means id 1 with 2 + 1 data bytes, and FF FF FE is -2 as a signed 24-bit number.
  EXPECT_EQ(offset, -2);
  EXPECT_FALSE(packet.HasExtension(kRtpExtensionAudioLevel));
  // 12 bytes of fixed header, 4 of block header and 8 of elements; ending the walk early doesn't
  // shorten the header.
  EXPECT_EQ(packet.headers_size(), 24u);
  ASSERT_EQ(packet.payload_size(), 1u);
  EXPECT_EQ(packet.payload().data[0], 0xAB);

  // Duplicate ids: the second wins. An oversized element ends the walk, the parse succeeds.
  rtc::LogCaptureForTest log;
  // 0x2F announces 16 data bytes for id 2, but only 3 remain in the block once it is filled up to
  // 12 bytes.
  p = WithBlock({0x12, 0, 0, 1, 0x12, 0, 0, 2, 0x2F, 1});
  ASSERT_TRUE(packet.Parse(p.data(), p.size()));
  EXPECT_TRUE(log.Contains("Oversized rtp header extension."));
  ASSERT_TRUE(packet.GetExtension<TransmissionOffset>(&offset));
  EXPECT_EQ(offset, 2);

  // A foreign profile records nothing but is skipped.
  p = WithBlock({0x12, 0xFF, 0xFF, 0xFE}, 0x1000);
  ASSERT_TRUE(packet.Parse(p.data(), p.size()));
  EXPECT_FALSE(packet.HasExtension(kRtpExtensionTransmissionTimeOffset));
  // The block's 4 + 4 bytes still count, so the payload is found at the right offset.
  EXPECT_EQ(packet.headers_size(), 20u);

  // A block longer than the datagram fails.
  p = WithBlock({0x12, 0xFF, 0xFF, 0xFE});
  // The header and a one-word block need 20 bytes, one more than is passed.
  EXPECT_FALSE(packet.Parse(p.data(), 19));
}

TEST(RtpPacketTest, ReservesExtensionsInOrderWithZeroFill) {
  RtpPacketToSend packet(nullptr, 0);
  auto first = packet.ReserveExtension(1, 3);
  ASSERT_FALSE(first.empty());
  // 12 + 4 for the block header + 1 for the element header + 3 data bytes.
  EXPECT_EQ(packet.headers_size(), 20u);
  ASSERT_FALSE(packet.ReserveExtension(2, 1).empty());
  // The second element takes 2 bytes, and the block grows by a whole word.
  EXPECT_EQ(packet.headers_size(), 24u);
  const Bytes wire = Wire(packet);
  EXPECT_EQ(wire[0], 0x90);
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 16), (Bytes{0xBE, 0xDE, 0x00, 0x02}));
  // An element header holds the id in the high four bits and the length minus one in the low four:
  // id 1 with 3 bytes is 0x12, id 2 with 1 byte is 0x20.
  EXPECT_EQ(wire[16], 0x12);
  EXPECT_EQ(wire[20], 0x20);
  // Bytes 22 and 23 are the fill after the second element.
  EXPECT_EQ(wire[22], 0);
  EXPECT_EQ(wire[23], 0);

  // Same id and length: same bytes, no growth; another length: refused.
  EXPECT_EQ(packet.ReserveExtension(1, 3).data, packet.ReserveExtension(1, 3).data);
  EXPECT_EQ(packet.headers_size(), 24u);
  rtc::LogCaptureForTest log;
  EXPECT_TRUE(packet.ReserveExtension(1, 2).empty());
  EXPECT_TRUE(log.Contains("Length mismatch for extension id 1"));
  // Id 15 would end every receiver's walk: refused.
  EXPECT_TRUE(packet.ReserveExtension(15, 1).empty());
  // A zero byte is padding on the wire, so id 0 can't name an element.
  EXPECT_TRUE(packet.ReserveExtension(0, 1).empty());

  ASSERT_NE(packet.AllocatePayload(4), nullptr);
  // A new element would lengthen the header and displace the payload already in place.
  EXPECT_TRUE(packet.ReserveExtension(3, 1).empty());
  EXPECT_TRUE(log.Contains("Can't add new extension id 3 after payload was set."));
}

TEST(RtpPacketTest, BuildsAPacketThatParsesBack) {
  RtpHeaderExtensionMap map;
  map.RegisterByType(3, kRtpExtensionAbsoluteSendTime);
  map.RegisterByType(5, kRtpExtensionTransportSequenceNumber);
  map.RegisterByType(12, kRtpExtensionPictureIdForFec);
  map.RegisterByType(15, kRtpExtensionAudioLevel);
  RtpPacketToSend packet(&map, kExtendedFecMode);
  packet.SetMarker(true);
  packet.SetPayloadType(100);
  packet.SetSequenceNumber(0x1234);
  packet.SetTimestamp(0xdeadbeef);
  packet.SetSsrc(0x11223344);
  packet.SetCsrcs({7, 8});
  ASSERT_TRUE(packet.SetExtension<AbsoluteSendTime>(0x123456u));
  ASSERT_TRUE(packet.SetExtension<TransportSequenceNumber>(uint16_t{77}));
  PictureIdForFecInfo info;
  info.picture_id = 42;
  ASSERT_TRUE(packet.SetExtension<PictureIdForFecH264>(info));
  EXPECT_FALSE(packet.SetExtension<AudioLevel>(true, uint8_t{5}));  // mapped to id 15
  EXPECT_FALSE(packet.SetExtension<VideoOrientation>(90));          // not mapped
  uint8_t* payload = packet.AllocatePayload(3);
  ASSERT_NE(payload, nullptr);
  std::memcpy(payload, "abc", 3);
  uint64_t state = 1;
  ASSERT_TRUE(packet.SetPadding(10, &state));
  // Taken while the padding is present; the parsers below work on this copy, not on the packet,
  // whose padding is removed later.
  const Bytes wire = Wire(packet);
  // The last padding byte carries the padding length.
  EXPECT_EQ(wire.back(), 10);

  // The stand-alone header parser agrees with the packet.
  auto parser = RtpHeaderParser::Create(kExtendedFecMode);
  // The parser takes the type first and the id second, the reverse of RegisterByType.
  parser->RegisterExtension(kRtpExtensionAbsoluteSendTime, 3);
  parser->RegisterExtension(kRtpExtensionTransportSequenceNumber, 5);
  parser->RegisterExtension(kRtpExtensionPictureIdForFec, 12);
  RTPHeader parsed;
  ASSERT_TRUE(parser->Parse(wire.data(), wire.size(), &parsed));

  RtpPacketReceived received(kExtendedFecMode);
  ASSERT_TRUE(received.Parse(wire.data(), wire.size()));
  received.IdentifyExtensions(map);
  RTPHeader header;
  received.GetHeader(&header);
  // Both paths must give the same header, so each is held against the values set above.
  for (const RTPHeader* h : {&parsed, &header}) {
    EXPECT_TRUE(h->markerBit);
    EXPECT_EQ(h->payloadType, 100);
    EXPECT_EQ(h->sequenceNumber, 0x1234);
    EXPECT_EQ(h->timestamp, 0xdeadbeef);
    EXPECT_EQ(h->ssrc, 0x11223344u);
    EXPECT_EQ(h->numCSRCs, 2);
    EXPECT_EQ(h->arrOfCSRCs[1], 8u);
    EXPECT_EQ(h->paddingLength, 10u);
    EXPECT_EQ(h->headerLength, packet.headers_size());
    EXPECT_EQ(h->extension.absoluteSendTime, 0x123456u);
    EXPECT_EQ(h->extension.transportSequenceNumber, 77);
    EXPECT_TRUE(h->extension.hasPictureIdForFec);
    EXPECT_EQ(h->extension.pictureIdForFec.picture_id, 42);
  }
  ASSERT_EQ(received.payload_size(), 3u);
  EXPECT_EQ(std::memcmp(received.payload().data, "abc", 3), 0);

  // Padding 0 clears it and the P bit.
  ASSERT_TRUE(packet.SetPadding(0, &state));
  EXPECT_EQ(packet.padding_size(), 0u);
  EXPECT_EQ(packet.data()[0] & 0x20, 0);
}

TEST(RtpPacketTest, RefusesWritesPastTheCapacity) {
  rtc::LogCaptureForTest log;
  // A capacity of 20 leaves 8 bytes after the fixed header, so a payload of 9 is refused.
  RtpPacketToSend packet(nullptr, 20, 0);
  EXPECT_EQ(packet.SetPayloadSize(9), nullptr);
  EXPECT_TRUE(log.Contains("Cannot set payload, not enough space in buffer."));
  EXPECT_TRUE(packet.ReserveExtension(1, 5).empty());
  // The extension would have needed 12 + 4 + 1 + 5 = 22 bytes; neither refused call changed the
  // size.
  EXPECT_EQ(packet.size(), 12u);
  ASSERT_NE(packet.SetPayloadSize(4), nullptr);
  uint64_t state = 7;
  EXPECT_FALSE(packet.SetPadding(5, &state));
  EXPECT_TRUE(log.Contains("Cannot set padding size 5, only 4 bytes left in buffer."));
  EXPECT_EQ(packet.size(), 16u);
}

TEST(RtpPacketTest, SharedCopyIsCopiedOnlyWhenWritten) {
  RtpPacketToSend packet(nullptr, 0);
  packet.SetSequenceNumber(1);
  ASSERT_NE(packet.AllocatePayload(100), nullptr);
  RtpPacketToSend copy(packet);
  // Copying a packet shares its buffer; the first write through the copy gives it a block of its
  // own.
  EXPECT_TRUE(copy.buffer().SharesBlockWith(packet.buffer()));
  EXPECT_EQ(copy.SequenceNumber(), 1);
  copy.SetSequenceNumber(2);
  EXPECT_FALSE(copy.buffer().SharesBlockWith(packet.buffer()));
  // Byte 3 is the low byte of the sequence number, and the original keeps its value.
  EXPECT_EQ(packet.data()[3], 1);
  EXPECT_EQ(copy.data()[3], 2);

  RtpPacketToSend header_only(nullptr, 0);
  header_only.CopyHeader(packet);
  // The 100-byte payload is not taken over.
  EXPECT_EQ(header_only.size(), 12u);
  EXPECT_EQ(header_only.SequenceNumber(), 1);
}

}  // namespace
}  // namespace rtcore_qos
