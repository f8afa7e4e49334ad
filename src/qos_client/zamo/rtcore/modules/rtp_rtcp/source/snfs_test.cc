/*
 * Checks the SNFS messages, the TLV reader and writer beneath them, and the VBCM message against
 * literal bytes. Build turns a packet object into wire bytes and ParseAs reads such bytes back
 * into an object, so the tests can fix the layout and also cover input that has to be refused.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/snfs.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tlv_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/vbcm.h"

namespace rtcore_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SnfsTest, AcknowledgementLayoutWithPadding) {
  Snfs ack;
  ack.SetSenderSsrc(1);
  ack.SetMediaSsrc(2);
  ack.SetMsgType(Snfs::kMsgTypeAck);
  ack.SetMsgId(258);
  ack.SetValue(0xAABBCCDD);
  const Bytes wire = Build(ack);
  // 0xB0 is version 2, the padding bit and format 16; 0xCE is packet type 206. The length field is
  // 5 because 24 bytes are 6 words and the count leaves one out.
  const Bytes expected = {0xB0, 0xCE, 0x00, 0x05, 0,    0,    0,    1,    0,    0,    0,    2,
                          0x02, 0x03, 0x01, 0x02, 0x05, 0x00, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  EXPECT_EQ(wire, expected);
  // The acknowledgement is not a message this side accepts.
  rtc::LogCaptureForTest log;
  Snfs back;
  EXPECT_FALSE(ParseAs(wire, &back));
  EXPECT_TRUE(log.lines().empty());

  Snfs bitmask_only;
  bitmask_only.SetBitmask(7);
  const Bytes plain = Build(bitmask_only);
  ASSERT_EQ(plain.size(), 20u);
  // Without the padding bit: 4 + 8 + 4 + 4 bytes already fill 20.
  EXPECT_EQ(plain[0], 0x90);
  ASSERT_TRUE(ParseAs(plain, &back));
  EXPECT_EQ(back.bitmask(), 7);
}

TEST(SnfsTest, ReadsReceivedItems) {
  // Message type 4, id 9, one tag-3 item of value 2.
  Bytes wire = {0x90, 0xCE, 0x00, 0x04, 0,    0,    0,    1,    0,    0,
                0,    2,    0x02, 0x04, 0x00, 0x09, 0x03, 0x00, 0x01, 0x02};
  Snfs snfs;
  ASSERT_TRUE(ParseAs(wire, &snfs));
  EXPECT_EQ(snfs.small_level(), 2);
  EXPECT_FALSE(snfs.bitmask());
  EXPECT_FALSE(snfs.screen_weak());
  EXPECT_EQ(snfs.msg_id(), 9);

  // Offset 16 is the item's tag, after 4 header, 8 feedback and 4 TLV header bytes.
  wire[16] = 0x05;  // only a tag-5 item
  rtc::LogCaptureForTest log;
  Snfs other;
  EXPECT_FALSE(ParseAs(wire, &other));
  EXPECT_TRUE(
      log.Contains("Invalid SNFS packet, no small level no bitmask, no screen weak msgid:9"));
}

TEST(SnfsTest, TlvCodec) {
  fenk_a::TLVWriter writer;
  writer.PutBytes(1, nullptr, 0);
  EXPECT_EQ(writer.size(), 0u);
  writer.PutString(1, "x");
  EXPECT_EQ(writer.size(), 4u);

  // Items: tag 7 (length 2), tag 2 twice; the reader finds them by index.
  const Bytes area = {2, 0, 0, 1, 7, 0, 2, 9, 9, 2, 0, 1, 5, 2, 0, 1, 6};
  fenk_a::TLVReader reader(area.data(), area.size());
  EXPECT_EQ(reader.msg_id(), 1);
  uint8_t value = 0;
  // The index counts only items with the same tag, from 0, so 1 selects the second tag-2 item.
  ASSERT_EQ(reader.GetU8(2, &value, 1), 0);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(reader.GetU8(3, &value), 1);
  // An item whose value byte lies outside the area is not found.
  const Bytes cut = {2, 0, 0, 1, 2, 0, 1};
  fenk_a::TLVReader cut_reader(cut.data(), cut.size());
  // A marker value, to show that a failed read leaves the output alone.
  value = 0x55;
  EXPECT_EQ(cut_reader.GetU8(2, &value), 1);
  EXPECT_EQ(value, 0x55);
}

TEST(VbcmTest, WritesAndReadsTheOctetString) {
  Vbcm vbcm;
  // Payload type 5 sits from bit 48, the length 1 from bit 32, and the string in the low 32 bits,
  // first byte highest.
  vbcm.SetVbcmString(uint64_t{5} << 48 | uint64_t{1} << 32 | 0x01000000u);
  const Bytes wire = Build(vbcm);
  ASSERT_EQ(wire.size(), 24u);
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), (Bytes{0, 0, 0, 0, 0, 5, 0, 1, 1, 0, 0, 0}));
  Vbcm back;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.payload_type(), 5);
  EXPECT_EQ(back.length(), 1);
  // Only the one byte covered by the length is read back, so the three padding zeros do not shift
  // the result.
  EXPECT_EQ(back.octet_string(), 1u);

  Vbcm empty;
  empty.SetVbcmString(0x1234);
  // The bits from 32 up are zero, hence a length of 0 and no string bytes.
  EXPECT_EQ(Build(empty).size(), 20u);

  // A length field that reaches past the payload is refused.
  Bytes overrun = wire;
  // Offset 19 is the low byte of the length; 5 exceeds the 4 bytes that follow it.
  overrun[19] = 5;
  EXPECT_FALSE(ParseAs(overrun, &back));
}

}  // namespace
}  // namespace rtcp
}  // namespace rtcore_qos
