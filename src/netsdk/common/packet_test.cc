/*
 * Tests the RTP parser, the payload check, packet buffers and the messages that carry packets.
 * Header and WithOneByteExtension build datagrams byte by byte, which go either straight to the
 * static parser or through MakePacket into a counted RtpPacket. Failure cases also look at the
 * captured log, because several branches return the same -1. Packets are created with no
 * reference, so each test adds one and releases it at the end.
 */
#include "netsdk/common/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"

namespace qivnet {
namespace {

// Builds a fixed header of known bytes. The first byte selects the case: 0x80 is plain version 2,
// 0x90 adds the extension bit, 0x83 announces three CSRCs and 0x40 is version 1.
std::vector<uint8_t> Header(uint8_t byte0, size_t size) {
  // At least 12 bytes are allocated so the writes below stay in range; the resize at the end cuts
  // a shorter request back, such as 11.
  std::vector<uint8_t> bytes(size < 12 ? 12 : size, 0);
  bytes[0] = byte0;
  // Marker bit set, with payload type 96.
  bytes[1] = 0x80 | 96;
  bytes[2] = 0x12;
  bytes[3] = 0x34;
  bytes[4] = 0xDE;
  bytes[5] = 0xAD;
  bytes[6] = 0xBE;
  bytes[7] = 0xEF;
  bytes[8] = 0x01;
  bytes[9] = 0x02;
  bytes[10] = 0x03;
  bytes[11] = 0x04;
  bytes.resize(size);
  return bytes;
}

// A packet with a one-byte extension block holding `elements` (padded to whole words) and
// `payload` bytes after it.
std::vector<uint8_t> WithOneByteExtension(std::vector<uint8_t> elements, size_t payload) {
  while (elements.size() % 4) elements.push_back(0);
  std::vector<uint8_t> bytes = Header(0x90, 12);
  const size_t words = elements.size() / 4;
  // The length field counts words after the head: elements {0x50, 0x12} are padded to 4 bytes and
  // give 1.
  bytes.insert(bytes.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(words)});
  bytes.insert(bytes.end(), elements.begin(), elements.end());
  bytes.resize(bytes.size() + payload, 0xAA);
  return bytes;
}

// Returns the packet with one reference, which the caller must release.
RtpPacket* MakePacket(const std::vector<uint8_t>& bytes) {
  auto* packet =
      new avbase::ReferCountedObject<RtpPacket>(bytes.data(), static_cast<int32_t>(bytes.size()));
  packet->AddRef();
  return packet;
}

TEST(RtpHeaderTest, ParsesTheFixedHeader) {
  // The vector holds 20 bytes, but header_length must still be 12, as it covers only the header.
  const std::vector<uint8_t> bytes = Header(0x80, 20);
  RtpHeader header;
  ASSERT_EQ(RtpPacket::ParseHeader(&header, bytes.data(), 20), 0);
  EXPECT_EQ(header.version, 2);
  EXPECT_EQ(header.marker, 1);
  EXPECT_EQ(header.payload_type, 96);
  EXPECT_EQ(header.sequence_number, 0x1234u);
  EXPECT_EQ(header.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(header.ssrc, 0x01020304u);
  EXPECT_EQ(header.header_length, 12);
  EXPECT_EQ(header.extension_kind, kRtpExtNone);
}

TEST(RtpHeaderTest, RefusesShortOrForeignData) {
  NetsdkLogCaptureForTest capture;
  RtpHeader header;
  // Twelve bytes exist but the call states 11, so the refusal must come from the stated length.
  const std::vector<uint8_t> eleven = Header(0x80, 12);
  EXPECT_EQ(RtpPacket::ParseHeader(&header, eleven.data(), 11), -1);
  EXPECT_TRUE(capture.Contains("ParseHeader failed because of error data size: size 11"));
  // A length of 40 passes the size check, leaving the null pointer as the only ground for refusal.
  EXPECT_EQ(RtpPacket::ParseHeader(&header, nullptr, 40), -1);
  const std::vector<uint8_t> version1 = Header(0x40, 20);
  EXPECT_EQ(RtpPacket::ParseHeader(&header, version1.data(), 20), -1);
  EXPECT_TRUE(capture.Contains("ParseHeader failed: version 1"));
  // Three CSRCs need 24 bytes.
  const std::vector<uint8_t> csrcs = Header(0x83, 20);
  EXPECT_EQ(RtpPacket::ParseHeader(&header, csrcs.data(), 20), -1);
  // This text has a space before the colon, unlike the short-data message above, so it proves that
  // the CSRC check refused the data.
  EXPECT_TRUE(capture.Contains("error data size : size 20 numCSRCS 3"));
}

TEST(RtpHeaderTest, ReadsCsrcs) {
  std::vector<uint8_t> bytes = Header(0x82, 24);
  // Bytes 12 and 19 are the first byte of the first CSRC and the last of the second, so a wrong
  // byte order or offset shows up.
  bytes[12] = 0xAA;
  bytes[19] = 0xBB;
  RtpHeader header;
  ASSERT_EQ(RtpPacket::ParseHeader(&header, bytes.data(), 24), 0);
  EXPECT_EQ(header.csrc_count, 2);
  EXPECT_EQ(header.csrcs[0], 0xAA000000u);
  EXPECT_EQ(header.csrcs[1], 0x000000BBu);
  EXPECT_EQ(header.header_length, 20);
}

TEST(RtpHeaderTest, OneByteExtensionElements) {
  // Each row has exactly one known element, and value is what that element must hold.
  struct Case {
    const char* name;
    std::vector<uint8_t> elements;
    bool has5, has10, has12, has14;
    uint32_t value;  // of the element that is present
  };
  // The long rows check skipping. Head 0xE7 announces 8 value bytes, more than the parser
  // converts, so element 14 is present with 0. Head 0x37 is an unknown id whose 9 bytes must be
  // passed before 0x50 is read as a head.
  const Case cases[] = {
      {"id5", {0x50, 0x12}, true, false, false, false, 0x12},
      {"id10 after padding", {0, 0, 0xA0, 0x7F}, false, true, false, false, 0x7F},
      {"id14 three bytes", {0xE2, 0x01, 0x02, 0x03}, false, false, false, true, 0x010203},
      {"id12 four bytes", {0xC3, 0x00, 0x00, 0x01, 0x00}, false, false, true, false, 0x100},
      {"id14 long is present with 0", {0xE7, 1, 2, 3, 4, 5, 6, 7, 8}, false, false, false, true, 0},
      {"long unknown element skipped by 9",
       {0x37, 1, 2, 3, 4, 5, 6, 7, 8, 0x50, 0x21},
       true,
       false,
       false,
       false,
       0x21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = WithOneByteExtension(c.elements, 4);
    RtpHeader header;
    ASSERT_EQ(RtpPacket::ParseHeader(&header, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    EXPECT_EQ(header.extension_kind, kRtpExtOneByte);
    EXPECT_EQ(header.has_element5, c.has5);
    EXPECT_EQ(header.has_element10, c.has10);
    EXPECT_EQ(header.has_element12, c.has12);
    EXPECT_EQ(header.has_element14, c.has14);
    // Picks the field of the one element present; the last branch stands for element 14.
    const uint32_t value = c.has5    ? header.element5
                           : c.has10 ? header.element10
                           : c.has12 ? static_cast<uint32_t>(header.element12)
                                     : header.element14;
    EXPECT_EQ(value, c.value);
  }
}

TEST(RtpHeaderTest, OtherProfilesAndCutBlocks) {
  std::vector<uint8_t> abcd = Header(0x90, 12);
  // Two words after the head, then one byte beyond the block. The block length is 4 * 2 + 4 = 12.
  abcd.insert(abcd.end(), {0xAB, 0xCD, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0, 9});
  RtpHeader header;
  ASSERT_EQ(RtpPacket::ParseHeader(&header, abcd.data(), static_cast<int32_t>(abcd.size())), 0);
  EXPECT_EQ(header.extension_kind, kRtpExtAbcd);
  EXPECT_EQ(header.extension_length, 12);
  EXPECT_EQ(header.abcd_values[0], 0);
  // Comes from block bytes 8-9, while index 3 comes from bytes 6-7.
  EXPECT_EQ(header.abcd_values[1], 0x5566);
  EXPECT_EQ(header.abcd_values[3], 0x3344);

  // The header is reused from the parse above, so the new kind and length also depend on it being
  // cleared.
  std::vector<uint8_t> other = Header(0x90, 12);
  other.insert(other.end(), {0x10, 0x00, 0, 1, 1, 2, 3, 4, 9});
  ASSERT_EQ(RtpPacket::ParseHeader(&header, other.data(), static_cast<int32_t>(other.size())), 0);
  EXPECT_EQ(header.extension_kind, kRtpExtOther);
  EXPECT_EQ(header.extension_length, 8);

  // A block head or a stated length past the data fails without reading it.
  const std::vector<uint8_t> no_head = Header(0x90, 14);
  // Only 2 bytes follow the fixed header, fewer than the 4-byte block head.
  EXPECT_EQ(RtpPacket::ParseHeader(&header, no_head.data(), 14), -1);
  std::vector<uint8_t> long_block = Header(0x90, 12);
  // States 9 words, a block of 40 bytes, where only 6 are present.
  long_block.insert(long_block.end(), {0xBE, 0xDE, 0, 9, 0x50, 1});
  EXPECT_EQ(
      RtpPacket::ParseHeader(&header, long_block.data(), static_cast<int32_t>(long_block.size())),
      -1);
}

TEST(RtpPacketTest, PayloadValidOnlyWithBytesPastTheHeader) {
  NetsdkLogCaptureForTest capture;
  RtpPacket* empty = MakePacket(Header(0x80, 12));
  EXPECT_FALSE(empty->payload_valid);
  EXPECT_TRUE(capture.Contains("payload is empty headerSize 12 length 12"));
  // Parsing again gives the same answer, as the packet keeps its own copy of the data.
  EXPECT_EQ(empty->ParseHeader(), -1);
  empty->Release();

  // The datagram has 12 header bytes, 8 extension bytes and 1 payload byte: 20 is less than 21, so
  // the payload is valid.
  RtpPacket* with_payload = MakePacket(WithOneByteExtension({0x50, 0x12}, 1));
  EXPECT_TRUE(with_payload->payload_valid);
  EXPECT_EQ(with_payload->header.element5, 0x12);
  with_payload->Release();

  // Header and extension fill all 20 bytes. The header parses, yet no payload is left.
  RtpPacket* extension_only = MakePacket(WithOneByteExtension({0x50, 0x12}, 0));
  EXPECT_FALSE(extension_only->payload_valid);
  extension_only->Release();

  // One byte short of a fixed header, so the log must show the parse failure and not the empty
  // payload.
  RtpPacket* bad = MakePacket(Header(0x80, 11));
  EXPECT_FALSE(bad->payload_valid);
  EXPECT_TRUE(capture.Contains("failed to parse header ret -1"));
  bad->Release();
}

TEST(PacketTest, CodecKinds) {
  auto* audio = new avbase::ReferCountedObject<AudioPacket>();
  audio->AddRef();
  // Codec ids are written as numbers, so a changed constant fails here. The last two rows belong
  // to neither kind.
  const struct {
    int32_t codec;
    bool video, audio;
  } cases[] = {{3, true, false},    {4, true, false},    {1000, false, true}, {1001, false, true},
               {1006, false, true}, {1007, false, true}, {5, false, false},   {0, false, false}};
  for (const auto& c : cases) {
    audio->codec = c.codec;
    EXPECT_EQ(audio->IsVideo(), c.video) << c.codec;
    EXPECT_EQ(audio->IsAudio(), c.audio) << c.codec;
  }
  // A default-made packet has no buffer, and releasing it must cope with that.
  EXPECT_EQ(audio->buffer, nullptr);
  audio->Release();
}

TEST(PacketTest, BuffersAreCopiedOrShared) {
  const uint8_t bytes[] = {1, 2, 3};
  auto* copy = new avbase::ReferCountedObject<VideoPacket>(bytes, 3);
  copy->AddRef();
  ASSERT_NE(copy->buffer, nullptr);
  EXPECT_EQ(copy->buffer->size(), 3u);
  EXPECT_EQ(copy->buffer->data()[2], 3);
  EXPECT_EQ(copy->timestamp, -1);

  // A second packet shares the buffer and keeps it alive after the first is gone.
  auto* shared = new avbase::ReferCountedObject<AudioPacket>(copy->buffer);
  shared->AddRef();
  // Destroys the first packet, as this was its only reference, and with it that packet's hold on
  // the buffer.
  copy->Release();
  EXPECT_EQ(shared->buffer->data()[0], 1);
  shared->Release();

  auto* sized = new avbase::ReferCountedObject<VideoPacket>(16);
  sized->AddRef();
  EXPECT_EQ(sized->buffer->capacity(), 16u);
  sized->Release();
}

TEST(MsgTest, DataMessagesAreDiscardableAndHoldTheirPacket) {
  auto* packet = new avbase::ReferCountedObject<VideoPacket>(8);
  // The count is 1 here and 2 once the message is made, so the Release below returns 1.
  packet->AddRef();
  auto* msg = new VideoPacketMsg(packet);  // takes a reference of its own
  EXPECT_EQ(msg->id, kMsgIdVideoPacket);
  EXPECT_TRUE(msg->discardable);
  EXPECT_EQ(msg->reserved, -1);
  // Our own reference goes; the message still holds the packet.
  EXPECT_EQ(packet->Release(), 1);
  EXPECT_EQ(packet->buffer->size(), 8u);
  delete msg;  // releases the last reference (ASan reports a leak otherwise)

  // A control message is the opposite case: it must not be discardable, and its id must fall in
  // the control range.
  PluginResetMsg reset;
  EXPECT_FALSE(reset.discardable);
  EXPECT_TRUE(IsControlMsgId(reset.id));
  ByteDataMsg bytes;
  EXPECT_TRUE(bytes.discardable);
  EXPECT_EQ(bytes.id, kMsgIdByteData);
}

}  // namespace
}  // namespace qivnet
