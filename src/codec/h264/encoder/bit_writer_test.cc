/*
 * Runs the bit writer on small local buffers and checks the result either as raw bytes or by
 * decoding it with a separate reader, rtc::BitBuffer. The decoding tests write, add the trailing
 * bits, flush, and give the reader just the bytes that BsGetBytePos counts; without the flush the
 * last bits would be missing from the buffer. The overflow tests give the writer less room than
 * the data needs and check both the error and the bytes left behind.
 */
#include "codec/h264/encoder/bit_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "common/rtcore/rtc_base/bit_buffer.h"

namespace PikeEnc {
namespace {

TEST(BitWriterTest, StoresBigEndianAndCountsBytes) {
  uint8_t buf[16] = {};
  SBitWriter bs;
  BsInit(&bs, buf, sizeof(buf));
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteBits(&bs, 4, 0xA));
  // After 4 bits only 28 fit, so 0xA1234567 is stored and the final 8 stays pending: 36 bits, but
  // 4 whole bytes.
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteBits(&bs, 32, 0x12345678));
  EXPECT_EQ(36, BsGetBitPos(&bs));
  EXPECT_EQ(4, BsGetBytePos(&bs));
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteBits(&bs, 4, 0xB));
  EXPECT_TRUE(BsIsByteAligned(&bs));
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsFlush(&bs));
  EXPECT_EQ(5, BsGetBytePos(&bs));
  EXPECT_EQ(32, bs.iFreeBits);
  const uint8_t expected[] = {0xA1, 0x23, 0x45, 0x67, 0x8B};
  EXPECT_EQ(0, memcmp(expected, buf, sizeof(expected)));
}

// Random mixes of fixed-length and Exp-Golomb codes read back bit for bit.
TEST(BitWriterTest, CodesReadBackWithTheBitReader) {
  std::mt19937 rng(7);
  // Room for the worst mix: 500 codes of 65 bits and the stop bit take 4,063 bytes.
  std::vector<uint8_t> buf(4096);
  SBitWriter bs;
  BsInit(&bs, buf.data(), static_cast<int32_t>(buf.size()));
  struct Item {
    int kind;  // 0 fixed, 1 ue, 2 se
    int32_t n;
    uint32_t value;
  };
  std::vector<Item> items;
  for (int i = 0; i < 500; ++i) {
    // A braced list is evaluated left to right, so the fixed seed gives the same items on each
    // run.
    Item it{static_cast<int>(rng() % 3), static_cast<int32_t>(1 + rng() % 32),
            static_cast<uint32_t>(rng())};
    if (it.kind == 0 && it.n < 32) it.value &= (1u << it.n) - 1;
    // The random shift spreads the code lengths; unshifted 32-bit values would nearly all give
    // codes close to 63 bits.
    if (it.kind == 1) it.value = i == 0 ? 0xFFFFFFFEu : it.value >> (rng() % 32);
    if (it.kind == 2)
      it.value = static_cast<uint32_t>(static_cast<int32_t>(it.value) >> (rng() % 32));
    items.push_back(it);
    int32_t ret = it.kind == 0   ? BsWriteBits(&bs, it.n, it.value)
                  : it.kind == 1 ? BsWriteUE(&bs, it.value)
                                 : BsWriteSE(&bs, static_cast<int32_t>(it.value));
    ASSERT_EQ(ENC_RETURN_SUCCESS, ret);
  }
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsRbspTrailingBits(&bs));
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsFlush(&bs));
  rtc::BitBuffer reader(buf.data(), BsGetBytePos(&bs));
  // The stream has no separators, so the reads must repeat the kinds and widths in the order
  // written; one wrong length upsets what follows.
  for (const Item& it : items) {
    if (it.kind == 0) {
      uint32_t v = 0;
      ASSERT_TRUE(reader.ReadBits(&v, it.n));
      EXPECT_EQ(it.value, v);
    } else if (it.kind == 1) {
      uint32_t v = 0;
      ASSERT_TRUE(reader.ReadExponentialGolomb(&v));
      EXPECT_EQ(it.value, v);
    } else if (static_cast<int32_t>(it.value) != INT32_MIN) {
      int32_t v = 0;
      ASSERT_TRUE(reader.ReadSignedExponentialGolomb(&v));
      EXPECT_EQ(static_cast<int32_t>(it.value), v);
    } else {
      uint32_t v = 0;  // |INT32_MIN| has no signed form in the reader; read the code number
      ASSERT_TRUE(reader.ReadExponentialGolomb(&v));
      EXPECT_EQ(0x80000000u, v);
    }
  }
  // The stop bit must come directly after the last item, which shows that no bit was added or
  // lost.
  uint32_t stop = 0;
  ASSERT_TRUE(reader.ReadBits(&stop, 1));
  EXPECT_EQ(1u, stop);
}

// Code lengths on both sides of the one-write limit (31 bits) and of the 32-bit word, each at
// several positions in the pending word.
TEST(BitWriterTest, ExpGolombLengthsAroundTheWordLimits) {
  struct Case {
    uint32_t value;
    int32_t bits;
  };
  // 0xFFFE is the last value BsWriteUE writes in one go (0xFFFF, 16 bits, 31 with its zeros);
  // 0xFFFF is the first to take BsWriteUELong.
  const Case cases[] = {{0, 1},        {1, 3},        {2, 3},           {0x7FFE, 29},
                        {0x7FFF, 31},  {0xFFFE, 31},  {0xFFFF, 33},     {0x10000, 33},
                        {0x1FFFE, 33}, {0x1FFFF, 35}, {0xFFFFFFFEu, 63}};
  for (const Case& c : cases) {
    // A lead of 31 leaves one free bit, so the 1-bit code of 0 fills the word exactly, with no
    // rest; a lead of 0 writes nothing.
    for (int32_t lead : {0, 1, 17, 31}) {
      SCOPED_TRACE(testing::Message() << c.value << " after " << lead);
      uint8_t buf[32] = {};
      SBitWriter bs;
      BsInit(&bs, buf, sizeof(buf));
      ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteBits(&bs, lead, 0x5A5A5A5Au));
      ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteUE(&bs, c.value));
      EXPECT_EQ(lead + c.bits, BsGetBitPos(&bs));
      // A marker straight after the code: a code with a wrong length would shift it.
      ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteOneBit(&bs, 1));
      ASSERT_EQ(ENC_RETURN_SUCCESS, BsRbspTrailingBits(&bs));
      ASSERT_EQ(ENC_RETURN_SUCCESS, BsFlush(&bs));
      rtc::BitBuffer reader(buf, BsGetBytePos(&bs));
      uint32_t v = 0;
      if (lead > 0) {
        ASSERT_TRUE(reader.ReadBits(&v, lead));
        EXPECT_EQ(0x5A5A5A5Au & (lead < 32 ? (1u << lead) - 1 : ~0u), v);
      }
      ASSERT_TRUE(reader.ReadExponentialGolomb(&v));
      EXPECT_EQ(c.value, v);
      ASSERT_TRUE(reader.ReadBits(&v, 1));
      EXPECT_EQ(1u, v);
    }
  }
}

// A writer at its end reports the overflow and stores nothing past the buffer.
TEST(BitWriterTest, ReportsOverflowInsteadOfWritingPastTheEnd) {
  // Sizes 0 and 3 hold no full word, 4 and 7 hold one, 9 holds two, so the 13-bit writes first
  // fail at the third, fifth and eighth call.
  for (int32_t size : {0, 3, 4, 7, 9}) {
    SCOPED_TRACE(size);
    // The 8 extra bytes keep the 0xEE pattern unless a store passes the writer's end.
    std::vector<uint8_t> buf(size + 8, 0xEE);
    SBitWriter bs;
    BsInit(&bs, buf.data(), size);
    int32_t ret = ENC_RETURN_SUCCESS;
    int32_t written = 0;
    while (ret == ENC_RETURN_SUCCESS && written < 1000) {
      ret = BsWriteBits(&bs, 13, 0x1555);
      written += 13;
    }
    EXPECT_EQ(ENC_RETURN_MEMOVERFLOWFOUND, ret);
    // The overflow flag stays set, so even a 5-bit code is refused where the pending word has room
    // for it.
    EXPECT_EQ(ENC_RETURN_MEMOVERFLOWFOUND, BsWriteUE(&bs, 5));
    EXPECT_EQ(ENC_RETURN_MEMOVERFLOWFOUND, BsFlush(&bs));
    EXPECT_LE(bs.pBufCur, bs.pBufEnd);
    for (int32_t i = size; i < size + 8; ++i) EXPECT_EQ(0xEE, buf[i]) << i;
  }
}

TEST(BitWriterTest, FlushFailsWhenThePendingBytesDoNotFit) {
  uint8_t buf[6] = {};
  SBitWriter bs;
  BsInit(&bs, buf, 5);
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteBits(&bs, 32, 0));
  // The first 32 bits used four of the 5 bytes; these 9 bits need two more, and one is left.
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteBits(&bs, 9, 0x1FF));
  EXPECT_EQ(ENC_RETURN_MEMOVERFLOWFOUND, BsFlush(&bs));
  // A partial flush would have left 0xFF here.
  EXPECT_EQ(0, buf[4]);
  // Only a new BsInit clears the overflow flag, so the writer can be used again.
  BsInit(&bs, buf, 6);
  ASSERT_EQ(ENC_RETURN_SUCCESS, BsWriteBits(&bs, 8, 0x5A));
  EXPECT_EQ(ENC_RETURN_SUCCESS, BsFlush(&bs));
  EXPECT_EQ(0x5A, buf[0]);
}

}  // namespace
}  // namespace PikeEnc
