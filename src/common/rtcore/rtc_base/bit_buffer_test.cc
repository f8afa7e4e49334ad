/*
 * Exercises the bit reader and bit writer over small byte arrays, taking bits from the highest bit
 * of each byte down. Some tests decode hand-made bytes; others write with BitWriter and read back
 * with BitBuffer, so a mismatch there may come from either class. Several also check the remaining
 * count after a refused call, which must leave the position where it was.
 */
#include "common/rtcore/rtc_base/bit_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtc {
namespace {

TEST(BitBufferTest, ReadsUnsignedExpGolombCodes) {
  struct Case {
    uint8_t byte;
    uint32_t value;
    uint32_t bits;
  };
  // A code is n zeros, a 1 and n more bits; the value is the binary number from the 1 onwards,
  // minus 1. 0x28 is 00101 000: two zeros, then 101 = 5, so value 4 in 5 bits.
  const Case kCases[] = {{0x80, 0, 1}, {0x40, 1, 3}, {0x60, 2, 3}, {0x20, 3, 5}, {0x28, 4, 5}};
  for (const Case& c : kCases) {
    const uint8_t bytes[] = {c.byte};
    BitBuffer reader(bytes, 1);
    uint32_t value = 99, bits = 0;
    ASSERT_TRUE(reader.ReadExponentialGolombWithBitCount(&value, &bits)) << int{c.byte};
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(reader.RemainingBitCount(), 8u - c.bits);
  }
}

TEST(BitBufferTest, ReadsSignedExpGolombCodes) {
  // Unsigned codes 1, 2, 3, 4: 010 011 00100 00101.
  uint8_t bytes[4] = {};
  BitWriter w(bytes, sizeof(bytes));
  for (uint32_t code : {1u, 2u, 3u, 4u}) ASSERT_TRUE(w.WriteExponentialGolomb(code));
  BitBuffer reader(bytes, sizeof(bytes));
  // Signed values alternate in sign: odd code k gives (k + 1) / 2 and even k gives -k / 2, so 3
  // reads as 2 and 4 as -2.
  for (int32_t expected : {1, -1, 2, -2}) {
    int32_t value = 0;
    ASSERT_TRUE(reader.ReadSignedExponentialGolomb(&value));
    EXPECT_EQ(value, expected);
  }
}

TEST(BitBufferTest, FailedExpGolombReadRestoresThePosition) {
  const uint8_t zeros[4] = {};
  BitBuffer reader(zeros, 4);
  uint32_t value = 0;
  EXPECT_FALSE(reader.ReadExponentialGolomb(&value));
  size_t byte = 9, bit = 9;
  reader.GetCurrentOffset(&byte, &bit);
  EXPECT_EQ(byte, 0u);
  EXPECT_EQ(bit, 0u);

  // The information bits run past the end: 0000 1 then only 1 of 4 bits.
  const uint8_t short_code[] = {0x03};
  BitBuffer cut(short_code, 1);
  ASSERT_TRUE(cut.ConsumeBits(2));
  EXPECT_FALSE(cut.ReadExponentialGolomb(&value));
  EXPECT_EQ(cut.RemainingBitCount(), 6u);
}

TEST(BitBufferTest, ReadsBitsAcrossBytes) {
  const uint8_t bytes[] = {0xAB, 0xCD, 0xEF, 0x12, 0x34};
  BitBuffer reader(bytes, sizeof(bytes));
  uint32_t v = 0;
  ASSERT_TRUE(reader.ReadBits(&v, 4));
  EXPECT_EQ(v, 0xAu);
  // Starting at bit 4, these 32 bits touch all five bytes. The peek must not advance: the next
  // read returns 0xBCD, the first 12 of the same bits.
  ASSERT_TRUE(reader.PeekBits(&v, 32));
  EXPECT_EQ(v, 0xBCDEF123u);
  ASSERT_TRUE(reader.ReadBits(&v, 12));
  EXPECT_EQ(v, 0xBCDu);
  uint8_t byte = 0;
  ASSERT_TRUE(reader.ReadUInt8(&byte));
  EXPECT_EQ(byte, 0xEF);
  EXPECT_FALSE(reader.PeekBits(&v, 33)) << "more than 32 bits at once";
  EXPECT_FALSE(reader.PeekBits(nullptr, 1));
  EXPECT_FALSE(reader.ReadBits(&v, 17)) << "only 16 bits remain";
  EXPECT_EQ(reader.RemainingBitCount(), 16u);
  EXPECT_FALSE(reader.ConsumeBytes(3));
  EXPECT_FALSE(reader.ConsumeBytes(SIZE_MAX / 4)) << "bit count must not wrap";
  EXPECT_TRUE(reader.ConsumeBytes(2));
  EXPECT_EQ(reader.RemainingBitCount(), 0u);
  EXPECT_FALSE(reader.ReadBits(&v, 1));
}

TEST(BitBufferTest, SeeksOnlyInsideTheBuffer) {
  const uint8_t bytes[2] = {};
  BitBuffer reader(bytes, 2);
  // The end of the buffer is a valid position with nothing left, but one bit beyond it is not, and
  // a bit offset stops at 7. Seek(1, 3) leaves 16 - 11 = 5 bits.
  EXPECT_TRUE(reader.Seek(2, 0));
  EXPECT_EQ(reader.RemainingBitCount(), 0u);
  EXPECT_FALSE(reader.Seek(2, 1));
  EXPECT_FALSE(reader.Seek(0, 8));
  EXPECT_FALSE(reader.Seek(3, 0));
  EXPECT_TRUE(reader.Seek(1, 3));
  EXPECT_EQ(reader.RemainingBitCount(), 5u);
}

TEST(BitWriterTest, WritesStraddlingBitsAndKeepsTheOthers) {
  uint8_t zeros[2] = {0, 0};
  BitWriter w0(zeros, 2);
  // Six bits in, 101 splits into 10 at the end of the first byte and 1 at the top of the second.
  // The zero fill exposes bits set by mistake, the 0xFF fill below bits cleared by mistake.
  ASSERT_TRUE(w0.ConsumeBits(6));
  ASSERT_TRUE(w0.WriteBits(0b101, 3));
  EXPECT_EQ(zeros[0], 0x02);
  EXPECT_EQ(zeros[1], 0x80);

  uint8_t ones[2] = {0xFF, 0xFF};
  BitWriter w1(ones, 2);
  ASSERT_TRUE(w1.ConsumeBits(6));
  ASSERT_TRUE(w1.WriteBits(0b101, 3));
  EXPECT_EQ(ones[0], 0xFE);
  EXPECT_EQ(ones[1], 0xFF);
}

TEST(BitWriterTest, WritesWideValuesAtEveryOffset) {
  const uint64_t value = 0x0123456789ABCDEFull;
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t bits : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u}) {
      std::vector<uint8_t> bytes(10, 0x5A);
      BitWriter writer(bytes.data(), bytes.size());
      ASSERT_TRUE(writer.ConsumeBits(offset));
      ASSERT_TRUE(writer.WriteBits(value, bits));
      BitBuffer reader(bytes.data(), bytes.size());
      uint32_t prefix = 0;
      ASSERT_TRUE(reader.ReadBits(&prefix, offset));
      EXPECT_EQ(prefix, offset ? (0x5A5Au >> (16 - offset)) & ((1u << offset) - 1) : 0u);
      uint64_t read = 0;
      for (size_t left = bits; left > 0;) {
        const size_t n = left > 32 ? 32 : left;
        uint32_t part = 0;
        ASSERT_TRUE(reader.ReadBits(&part, n));
        read = (n == 64 ? 0 : read << n) | part;
        left -= n;
      }
      // Only the low `bits` bits are written: 9 bits of the value give 0x1EF. A shift by 64 would
      // be undefined, hence the separate case.
      const uint64_t expected = bits == 64 ? value : value & ((uint64_t{1} << bits) - 1);
      EXPECT_EQ(read, expected) << "offset " << offset << " bits " << bits;
      // The bits after the written range are untouched.
      const size_t end = offset + bits;
      uint32_t rest = 0;
      // Bits left in the last byte touched: offset 3 with 7 bits ends at 10, leaving 6, which must
      // still read 0x1A. The outer modulo turns 8 into 0 when the end is aligned.
      const size_t rest_bits = (8 - end % 8) % 8;
      ASSERT_TRUE(reader.ReadBits(&rest, rest_bits));
      EXPECT_EQ(rest, rest_bits ? 0x5Au & ((1u << rest_bits) - 1) : 0u);
    }
  }
}

TEST(BitWriterTest, RefusesWritesThatDoNotFit) {
  uint8_t bytes[1] = {0};
  BitWriter writer(bytes, 1);
  EXPECT_FALSE(writer.WriteBits(0, 9));
  EXPECT_FALSE(writer.WriteBits(0, 0));
  ASSERT_TRUE(writer.WriteBits(0x7F, 7));
  EXPECT_FALSE(writer.WriteBits(1, 2));
  EXPECT_EQ(writer.RemainingBitCount(), 1u);
  EXPECT_EQ(bytes[0], 0xFE);
}

TEST(BitWriterTest, WritesExpGolombCodes) {
  uint8_t bytes[8] = {};
  BitWriter writer(bytes, sizeof(bytes));
  ASSERT_TRUE(writer.WriteExponentialGolomb(0));
  EXPECT_EQ(writer.RemainingBitCount(), 63u);
  ASSERT_TRUE(writer.WriteExponentialGolomb(4));  // 00101
  EXPECT_EQ(bytes[0], 0b10010100);
  // This value plus 1 is 2^32, whose code would take 32 zeros and 33 bits, 65 in all, with 58
  // left.
  EXPECT_FALSE(writer.WriteExponentialGolomb(0xFFFFFFFFu));

  // The largest value round-trips through 63 bits.
  uint8_t wide[8] = {};
  BitWriter w(wide, sizeof(wide));
  ASSERT_TRUE(w.WriteExponentialGolomb(0xFFFFFFFEu));
  EXPECT_EQ(w.RemainingBitCount(), 1u);
  BitBuffer reader(wide, sizeof(wide));
  uint32_t value = 0, bits = 0;
  ASSERT_TRUE(reader.ReadExponentialGolombWithBitCount(&value, &bits));
  EXPECT_EQ(value, 0xFFFFFFFEu);
  EXPECT_EQ(bits, 63u);
}

TEST(BitBufferDeathTest, CurrentOffsetNeedsBothOutputs) {
  const uint8_t bytes[1] = {};
  BitBuffer reader(bytes, 1);
  size_t offset = 0;
  // The statement runs in a child process, which must die with this text in its standard error
  // output.
  EXPECT_DEATH(reader.GetCurrentOffset(nullptr, &offset), "out_byte_offset != nullptr");
  EXPECT_DEATH(reader.GetCurrentOffset(&offset, nullptr), "out_bit_offset != nullptr");
}

}  // namespace
}  // namespace rtc
