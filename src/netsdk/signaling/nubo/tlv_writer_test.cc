/*
 * Checks the exact bytes a TLVWriter produces and the values it refuses. Each test puts items into
 * a writer and compares either the whole buffer, copied out through Bytes, or just its size. The
 * growth test reads the items back with a TLVReader instead, which holds writer and reader to the
 * same layout.
 */
#include "netsdk/signaling/nubo/tlv_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "netsdk/signaling/nubo/tlv_reader.h"

namespace qivnet {
namespace nubo {
namespace {

std::vector<uint8_t> Bytes(const TLVWriter& writer) {
  return std::vector<uint8_t>(writer.data(), writer.data() + writer.size());
}

TEST(TLVWriterTest, WritesHeaderAndBigEndianItems) {
  TLVWriter writer(1, 0x1234, 3);
  // An item is a type byte, a two-byte big-endian length and the value, so 200 follows the four
  // header bytes as 01 00 02 00 C8.
  writer.PutU16(1, 200);
  EXPECT_EQ(Bytes(writer),
            (std::vector<uint8_t>{0x03, 0x01, 0x12, 0x34, 0x01, 0x00, 0x02, 0x00, 0xC8}));

  TLVWriter kinds(0xF3, 1, 2);  // the reserved high nibble is written as 0
  kinds.PutU8(2, 0x1FF & 0xFF);
  kinds.PutU32(3, 0xA1B2C3D4);
  EXPECT_EQ(Bytes(kinds), (std::vector<uint8_t>{0x02, 0x03, 0x00, 0x01, 0x02, 0x00, 0x01, 0xFF,
                                                0x03, 0x00, 0x04, 0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST(TLVWriterTest, NestedWriterHasNoHeaderAndEmptyValuesAreLeftOut) {
  TLVWriter nested;
  EXPECT_EQ(nested.size(), 0u);
  nested.PutBytes(5, reinterpret_cast<const uint8_t*>("x"), 0);
  nested.PutBuffer(6, rtc::BufferT<uint8_t>());
  EXPECT_EQ(nested.size(), 0u);
  nested.PutU8(7, 9);

  TLVWriter message(0, 1, 2);
  // The nested item, 07 00 01 09, becomes the outer value unchanged, hence the length 00 04.
  message.PutBytes(4, nested.data(), nested.size());
  EXPECT_EQ(Bytes(message), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x01, 0x04, 0x00, 0x04, 0x07,
                                                  0x00, 0x01, 0x09}));
}

TEST(TLVWriterTest, GrowsPastItsInitialCapacityAndKeepsEveryItem) {
  TLVWriter writer;
  // With its three-byte item header each value fills 1000 bytes, which gives the 5000 expected
  // below.
  const std::vector<uint8_t> value(997, 0x5A);
  for (int i = 0; i < 5; ++i)
    writer.PutBytes(static_cast<uint8_t>(10 + i), value.data(), value.size());
  ASSERT_EQ(writer.size(), 5000u);
  TLVReader reader(writer.data(), writer.size(), false);
  for (int i = 0; i < 5; ++i) {
    rtc::BufferT<uint8_t> out;
    ASSERT_EQ(reader.GetBytes(static_cast<uint8_t>(10 + i), &out), kTlvFound);
    EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()), value);
  }
}

TEST(TLVWriterTest, RefusesAValueItsLengthFieldCannotHold) {
  TLVWriter writer;
  const std::vector<uint8_t> huge(TLVWriter::kMaxValueLength + 1, 1);
  writer.PutBytes(1, huge.data(), huge.size());
  EXPECT_EQ(writer.size(), 0u);
  // The refused call left nothing behind, so the longest allowed value becomes the first item.
  writer.PutBytes(1, huge.data(), TLVWriter::kMaxValueLength);
  EXPECT_EQ(writer.size(), kTlvItemHeaderSize + TLVWriter::kMaxValueLength);
}

}  // namespace
}  // namespace nubo
}  // namespace qivnet
