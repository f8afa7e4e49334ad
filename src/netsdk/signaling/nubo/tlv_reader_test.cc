/*
 * Checks the TLV reader against hand-written byte arrays, so the expected values do not depend on
 * the writer. The cases cover lookup by tag, header parsing, repeated tags, input that ends too
 * early and the one-pass list. Several of them compare two ways of reading the same items, because
 * Count, the single-item getters and GetStrings treat a truncated item differently.
 */
#include "netsdk/signaling/nubo/tlv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qivnet {
namespace nubo {
namespace {

// Turns the buffer into a vector so that gtest can compare and print it.
std::vector<uint8_t> Bytes(const rtc::BufferT<uint8_t>& buffer) {
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

TEST(TLVReaderTest, FindsItemsByTagInANestedList) {
  // Three items: tag 1 with value 5, tag 2 with no value, tag 3 with value 7. Reaching tag 3 shows
  // that an empty item advances the scan by its 3 header bytes.
  const uint8_t items[] = {0x01, 0x00, 0x01, 0x05, 0x02, 0x00, 0x00, 0x03, 0x00, 0x01, 0x07};
  TLVReader reader(items, sizeof(items), false);
  uint8_t u8 = 0;
  EXPECT_EQ(reader.GetU8(1, &u8), kTlvFound);
  EXPECT_EQ(u8, 5);
  EXPECT_EQ(reader.GetU8(3, &u8), kTlvFound);
  EXPECT_EQ(u8, 7);
  rtc::BufferT<uint8_t> empty;
  EXPECT_EQ(reader.GetBytes(2, &empty), kTlvFound);
  EXPECT_TRUE(empty.empty());
  // A value no item holds, so the check after the failed read proves the output was left alone.
  u8 = 42;
  EXPECT_EQ(reader.GetU8(4, &u8), kTlvNotFound);
  EXPECT_EQ(u8, 42);
  EXPECT_EQ(reader.Count(3), 1u);
  EXPECT_EQ(reader.Count(4), 0u);
}

TEST(TLVReaderTest, ReadsTheHeaderWhenAsked) {
  // The first four bytes are version 3, kind byte 0x52 (high nibble 5, low nibble 2) and id
  // 0xABCD; one item with tag 9 and four value bytes follows.
  const uint8_t message[] = {0x03, 0x52, 0xAB, 0xCD, 0x09, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
  TLVReader reader(message, sizeof(message), true);
  EXPECT_EQ(reader.version(), 3);
  EXPECT_EQ(reader.kind_high(), 5);
  EXPECT_EQ(reader.kind(), 2);
  EXPECT_EQ(reader.message_id(), 0xABCD);
  uint32_t u32 = 0;
  EXPECT_EQ(reader.GetU32(9, &u32), kTlvFound);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  uint16_t u16 = 0;
  EXPECT_EQ(reader.GetU16(9, &u16), kTlvFound);  // first two value bytes
  EXPECT_EQ(u16, 0xDEAD);
  bool flag = false;
  EXPECT_EQ(reader.GetBool(9, &flag), kTlvFound);
  EXPECT_TRUE(flag);

  const uint8_t header_only[] = {0x02, 0x01, 0x00, 0x64};
  TLVReader bare(header_only, sizeof(header_only), true);
  EXPECT_EQ(bare.message_id(), 100);
  EXPECT_EQ(bare.items_size(), 0u);

  // Too short for a header: defaults kept, the bytes are scanned as an item header.
  const uint8_t short_message[] = {0x07, 0x00, 0x00};
  TLVReader short_reader(short_message, sizeof(short_message), true);
  EXPECT_EQ(short_reader.version(), kTlvDefaultVersion);
  EXPECT_EQ(short_reader.message_id(), 0);
  // Read as an item, 07 00 00 is tag 7 with length 0.
  EXPECT_EQ(short_reader.Count(7), 1u);
}

TEST(TLVReaderTest, AddressesRepeatedTagsByOccurrence) {
  // The tag 1 item sits between the tag 22 ones to show that other tags do not use up an
  // occurrence.
  const uint8_t items[] = {22, 0, 1, 'a', 1, 0, 1, 0, 22, 0, 2, 'b', 'c', 22, 0, 1, 'd'};
  TLVReader reader(items, sizeof(items), false);
  EXPECT_EQ(reader.Count(22), 3u);
  EXPECT_EQ(reader.GetString(22, 0), "a");
  EXPECT_EQ(reader.GetString(22, 1), "bc");
  rtc::BufferT<uint8_t> third;
  EXPECT_EQ(reader.GetBytes(22, &third, 2), kTlvFound);
  EXPECT_EQ(Bytes(third), (std::vector<uint8_t>{'d'}));
  rtc::BufferT<uint8_t> none;
  EXPECT_EQ(reader.GetBytes(22, &none, 3), kTlvNotFound);
  EXPECT_EQ(reader.GetString(22, 3), "");
}

// Values that would run past the end of the input are never read, whatever the reader.
TEST(TLVReaderTest, NeverReadsPastTheEnd) {
  struct Case {
    const char* name;
    std::vector<uint8_t> items;
    size_t count;  // Count(1)
    int bytes;     // GetBytes(1)
  };
  const Case cases[] = {
      {"truncated value", {1, 0, 4, 0xAA, 0xBB}, 1, kTlvNotFound},
      {"one-byte item read wide at the end", {1, 0, 1, 0xAA}, 1, kTlvFound},
      {"header cut short", {1, 0}, 0, kTlvNotFound},
      {"container padding", {0xFF, 0xFF, 0xFF}, 0, kTlvNotFound},
      {"length past the end after a good item", {2, 0, 1, 9, 1, 0xFF, 0xFF}, 1, kTlvNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap copy of exactly the input's size lets the address sanitizer see any over-read.
    std::vector<uint8_t> input(c.items);
    TLVReader reader(input.data(), input.size(), false);
    uint16_t u16 = 7;
    uint32_t u32 = 7;
    rtc::BufferT<uint8_t> out;
    // Wide reads fail in every case, even for the complete one-byte item: it has one byte left in
    // the view, while these need 2 and 4.
    EXPECT_EQ(reader.GetU16(1, &u16), kTlvNotFound);
    EXPECT_EQ(reader.GetU32(1, &u32), kTlvNotFound);
    EXPECT_EQ(reader.GetBytes(1, &out), c.bytes);
    EXPECT_EQ(u16, 7);
    EXPECT_EQ(u32, 7u);
    // Count can be 1 where GetBytes finds nothing, as for the truncated value: its header fits,
    // but it declares 4 bytes and only 2 remain.
    EXPECT_EQ(reader.Count(1), c.count);
  }
  // A short item in the middle borrows the next byte, as the wire format expects.
  const uint8_t mid[] = {1, 0, 1, 0x12, 2, 0, 0};
  TLVReader reader(mid, sizeof(mid), false);
  uint16_t u16 = 0;
  EXPECT_EQ(reader.GetU16(1, &u16), kTlvFound);
  // 0x12 is the item's own byte and 0x02 is the tag of the next item.
  EXPECT_EQ(u16, 0x1202);
  // Null input with a header requested must behave as an empty list.
  TLVReader empty(nullptr, 0, true);
  EXPECT_EQ(empty.Count(1), 0u);
}

// The one-pass list holds exactly what the readers find occurrence by occurrence.
TEST(TLVReaderTest, ListsEveryCompleteItemOfATagInOrder) {
  // In the bad length case, tag 1 declares 9 bytes with 3 left, so the complete tag 2 item behind
  // it is never reached. With padding, 2 bytes remain after the first item, too few for an item
  // header.
  const struct {
    const char* name;
    std::vector<uint8_t> items;
    std::vector<std::string> values;  // of tag 2
  } kCases[] = {
      {"interleaved", {2, 0, 1, 'a', 1, 0, 1, 0, 2, 0, 0, 2, 0, 2, 'b', 'c'}, {"a", "", "bc"}},
      {"truncated last", {2, 0, 1, 'a', 2, 0, 3, 'b'}, {"a"}},
      {"stops at a bad length", {1, 0, 9, 2, 0, 0}, {}},
      {"container padding", {2, 0, 0, 0xFF, 0xFF}, {""}},
      {"header cut short", {2, 0}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input(c.items);
    TLVReader reader(input.data(), input.size(), false);
    const std::vector<std::string> values = reader.GetStrings(2);
    EXPECT_EQ(c.values, values);
    rtc::BufferT<uint8_t> past;
    // The list size used as an occurrence index is one past the last item, so the list cannot have
    // stopped too early.
    EXPECT_EQ(kTlvNotFound, reader.GetBytes(2, &past, values.size()));
    for (size_t n = 0; n < values.size(); ++n) EXPECT_EQ(values[n], reader.GetString(2, n));
  }
  // The longest list a 64 KB message can carry.
  std::vector<uint8_t> many;
  // 21845 empty items of 3 bytes make 65535 bytes.
  for (int i = 0; i < 21845; ++i) many.insert(many.end(), {2, 0, 0});
  EXPECT_EQ(21845u, TLVReader(many.data(), many.size(), false).GetStrings(2).size());
}

}  // namespace
}  // namespace nubo
}  // namespace qivnet
