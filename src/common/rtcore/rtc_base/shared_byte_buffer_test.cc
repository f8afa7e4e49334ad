/*
 * Tests the copy-on-write buffer by watching which buffers share a block, what capacity a private
 * copy gets and who holds the counts after copies and moves. Short checks of the CRC-16 and random
 * string helpers follow; they share no state with the buffer tests.
 */
#include "common/rtcore/rtc_base/shared_byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/rtcore/rtc_base/crc16.h"
#include "common/rtcore/rtc_base/random_generator.h"

namespace rtc {
namespace {

SharedByteBuffer MakeBuffer(const char* text) {
  // The size is strlen, so the stored bytes have no terminator and the tests compare with memcmp.
  SharedByteBuffer buffer(std::strlen(text));
  std::memcpy(buffer.MutableData(), text, std::strlen(text));
  return buffer;
}

TEST(SharedByteBufferTest, CopiesShareUntilOneIsWritten) {
  SharedByteBuffer a = MakeBuffer("0123456789");
  SharedByteBuffer b = a;
  EXPECT_TRUE(a.SharesBlockWith(b));
  EXPECT_EQ(a.data(), b.data()) << "reading never copies";

  // `a` still holds the block, so this write first gives `b` its own copy.
  b.MutableData()[0] = 'X';
  EXPECT_FALSE(a.SharesBlockWith(b));
  EXPECT_EQ(a.data()[0], '0');
  EXPECT_EQ(b.data()[0], 'X');
  EXPECT_EQ(std::memcmp(b.data() + 1, "123456789", 9), 0);

  // A private block is written in place.
  const uint8_t* before = b.data();
  b.MutableData()[1] = 'Y';
  EXPECT_EQ(b.data(), before);
}

TEST(SharedByteBufferTest, ResizingOneCopyLeavesTheOtherAlone) {
  SharedByteBuffer a = MakeBuffer("0123456789");
  SharedByteBuffer b = a;
  b.SetSize(4);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(std::memcmp(a.data(), "0123456789", 10), 0);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.capacity(), 10u) << "the private copy keeps the old capacity";
  EXPECT_EQ(std::memcmp(b.data(), "0123", 4), 0);
  EXPECT_FALSE(a.SharesBlockWith(b));

  SharedByteBuffer c = a;
  // 12 exceeds the shared capacity of 10, so the private copy is allocated larger and the 10 old
  // bytes are carried over.
  c.SetSize(12);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(c.size(), 12u);
  EXPECT_EQ(std::memcmp(c.data(), "0123456789", 10), 0);
}

TEST(SharedByteBufferTest, GrowsWithHeadroom) {
  SharedByteBuffer a(10);
  EXPECT_EQ(a.capacity(), 10u);
  a.SetSize(11);
  // Growing a private block reserves more than asked: 15 for a size of 11, one and a half times
  // the old 10.
  EXPECT_EQ(a.capacity(), 15u);
  EXPECT_EQ(a.size(), 11u);
}

TEST(SharedByteBufferTest, EmptyBufferHoldsNoBlock) {
  SharedByteBuffer empty;
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(SharedByteBuffer(0).capacity(), 0u);
  empty.SetSize(0);
  EXPECT_EQ(empty.data(), nullptr);
  // The first allocation is exact, with no headroom.
  empty.SetSize(3);
  EXPECT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty.capacity(), 3u);
}

TEST(SharedByteBufferTest, DetachIfSharedCopiesWithTheAskedCapacity) {
  SharedByteBuffer a = MakeBuffer("abc");
  a.DetachIfShared(100);
  EXPECT_EQ(a.capacity(), 3u) << "an unshared block is left alone";
  SharedByteBuffer b = a;
  // Now `a` shares the block, so the request takes effect: max(3, 100) is 100.
  b.DetachIfShared(100);
  EXPECT_EQ(b.capacity(), 100u);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(std::memcmp(b.data(), "abc", 3), 0);
  EXPECT_FALSE(a.SharesBlockWith(b));
}

TEST(SharedByteBufferTest, AssignmentAndMoveKeepCountsRight) {
  SharedByteBuffer a = MakeBuffer("abc");
  SharedByteBuffer b = MakeBuffer("xyz");
  b = a;  // drops b's old block
  SharedByteBuffer& same = a;
  // Both sides are the same object; releasing its block before taking a new count could free the
  // bytes.
  a = same;  // self-assignment keeps the block
  EXPECT_TRUE(a.SharesBlockWith(b));
  // The count passes from `a` to `c`, so the block still has two holders, `b` and `c`.
  SharedByteBuffer c = std::move(a);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_TRUE(c.SharesBlockWith(b));
  // Both refer to the same block here: `b` drops its own count and takes over the one from `c`,
  // which makes it the sole owner.
  b = std::move(c);
  c.MutableData();  // empty: nothing to write
  b.MutableData()[0] = 'q';
  EXPECT_EQ(b.data()[0], 'q');
}

TEST(Crc16Test, MatchesTheArcCheckValue) {
  const char* text = "123456789";
  EXPECT_EQ(UpdateCrc16(0, reinterpret_cast<const uint8_t*>(text), 9), 0xBB3D);
  // Updating in pieces gives the same value.
  uint16_t crc = UpdateCrc16(0, reinterpret_cast<const uint8_t*>(text), 4);
  // The result for the first four bytes is the start value for the remaining five.
  EXPECT_EQ(UpdateCrc16(crc, reinterpret_cast<const uint8_t*>(text) + 4, 5), 0xBB3D);
  // Zero length returns the start value unchanged, even with a null pointer.
  EXPECT_EQ(UpdateCrc16(0x1234, nullptr, 0), 0x1234);
}

TEST(RandomStringTest, DrawsFromTheAlphabet) {
  const std::string s = CreateRandomString(16);
  ASSERT_EQ(s.size(), 16u);
  // 26 + 26 + 10 + 2 makes 64 characters, so 16 of them carry 96 bits.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : s) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
  EXPECT_NE(CreateRandomString(16), s);  // 2^-96 chance of a false failure
  EXPECT_EQ(CreateRandomString(0), "");

  std::string two;
  // The table length is passed separately; 2 divides 256, so this table is accepted.
  ASSERT_TRUE(CreateRandomString(64, "ab", 2, &two));
  EXPECT_EQ(two.find_first_not_of("ab"), std::string::npos);
}

TEST(RandomStringTest, RefusesATableThatDoesNotDivide256) {
  std::string out = "old";
  // 256 is 85 * 3 + 1, so byte values cannot be shared out evenly among three letters.
  EXPECT_FALSE(CreateRandomString(8, "abc", 3, &out));
  // A refusal clears the output, so the caller does not keep the old text.
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace rtc
