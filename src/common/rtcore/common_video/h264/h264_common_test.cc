/*
 * Tests start code search, escaping in both directions, and the bit reader and writer. Fixed byte
 * tables pin exact results, while a seeded random round trip and a write-then-read pass check that
 * the two directions agree.
 */
#include "common/rtcore/common_video/h264/h264_common.h"

#include <random>

#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/rtc_base/bit_buffer.h"
#include "gtest/gtest.h"

namespace rtcore {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(H264CommonTest, FindsFourAndThreeByteStartCodes) {
  // The first code starts with an extra zero, so its payload begins at 4; the second starts at 7
  // and its payload at 10. Bytes 4 to 6 are therefore the first payload, which stops before the
  // next start code.
  const Bytes buf = {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 1, 0x68, 0xCC, 0xDD};
  std::vector<H264::NaluIndex> idx = H264::FindNaluIndices(buf.data(), buf.size());
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0].start_offset, 0u);
  EXPECT_EQ(idx[0].payload_start_offset, 4u);
  EXPECT_EQ(idx[0].payload_size, 3u);
  EXPECT_EQ(idx[1].start_offset, 7u);
  EXPECT_EQ(idx[1].payload_start_offset, 10u);
  EXPECT_EQ(idx[1].payload_size, 3u);
  EXPECT_EQ(H264::ParseNaluType(buf[idx[0].payload_start_offset]), H264::kSps);
  EXPECT_EQ(H264::ParseNaluType(buf[idx[1].payload_start_offset]), H264::kPps);
}

TEST(H264CommonTest, StartCodeAloneOrNoStartCodeYieldsNoIndex) {
  // A start code with no byte after it counts as no unit, which is why the first two rows are
  // empty.
  const Bytes cases[] = {{0, 0, 1}, {0, 0, 0, 1}, {}, {1, 2, 3, 4, 5, 6, 7}, {0, 0, 2, 0, 0}};
  for (const Bytes& buf : cases) {
    EXPECT_TRUE(H264::FindNaluIndices(buf.data(), buf.size()).empty()) << buf.size();
  }
}

TEST(H264CommonTest, RbspEscapeTable) {
  struct Case {
    Bytes escaped;
    Bytes raw;
  };
  // ParseRbsp(escaped) == raw for every row; WriteRbsp(raw) == escaped for the rows marked.
  const Case parse_cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 3}, {0, 0}},
      {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}},
      {{0, 0, 4}, {0, 0, 4}},
      {{5, 0, 0, 3, 3, 7}, {5, 0, 0, 3, 7}},
  };
  // The rows include an 03 at the very end, two escapes in a row, and an 03 that is data because
  // it follows a removed one.
  for (const Case& c : parse_cases) {
    EXPECT_EQ(H264::ParseRbsp(c.escaped.data(), c.escaped.size()), c.raw);
  }
  const Case write_cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}},
      {{0, 0, 3, 3}, {0, 0, 3}},
  };
  // An 03 in the raw data needs escaping too, or the reader would drop it as an inserted byte.
  for (const Case& c : write_cases) {
    rtc::Buffer out = h264_test::FromBytes({9});  // appends after what is there
    H264::WriteRbsp(c.raw.data(), c.raw.size(), &out);
    Bytes expected = {9};
    expected.insert(expected.end(), c.escaped.begin(), c.escaped.end());
    EXPECT_EQ(h264_test::ToBytes(out), expected);
  }
}

TEST(H264CommonTest, EscapeThenUnescapeRoundTripsAndHidesStartCodes) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    Bytes raw(rng() % 64);
    // Mostly zeros and small values, where escaping matters.
    for (uint8_t& b : raw) b = static_cast<uint8_t>(rng() % 3 ? 0 : rng() % 5);
    rtc::Buffer buffer;
    H264::WriteRbsp(raw.data(), raw.size(), &buffer);
    const Bytes escaped = h264_test::ToBytes(buffer);
    EXPECT_EQ(H264::ParseRbsp(escaped.data(), escaped.size()), raw);
    // Escaped output must not hold 00 00 followed by 00, 01 or 02. Writing the bound as i + 2
    // avoids wrapping when the output is empty.
    for (size_t i = 0; i + 2 < escaped.size(); ++i) {
      EXPECT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2) << i;
    }
  }
}

TEST(BitIoTest, ExpGolombReadsAndRestoresOnFailure) {
  struct Case {
    uint8_t byte;
    uint32_t value;
    size_t bits;
  };
  // A code is some zeros, a 1, and as many further bits as there were zeros; the value is that
  // number less 1. 0x28 starts with 00101, which is 5 - 1 = 4 in 5 bits.
  const Case cases[] = {{0x80, 0, 1}, {0x40, 1, 3}, {0x20, 3, 5}, {0x28, 4, 5}};
  for (const Case& c : cases) {
    rtc::BitBuffer r(&c.byte, 1);
    uint32_t v = 99;
    ASSERT_TRUE(r.ReadExponentialGolomb(&v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(r.RemainingBitCount(), 8 - c.bits);
  }
  // Unsigned codes alternate in sign when read as signed: 1 becomes 1 and 2 becomes -1.
  const uint8_t signed_codes[] = {0x4F, 0xFF};  // ue 1, 2 (010 011), then 1s
  rtc::BitBuffer s(signed_codes, 2);
  int32_t sv = 0;
  ASSERT_TRUE(s.ReadSignedExponentialGolomb(&sv));
  EXPECT_EQ(sv, 1);
  ASSERT_TRUE(s.ReadSignedExponentialGolomb(&sv));
  EXPECT_EQ(sv, -1);

  const uint8_t zeros[4] = {0, 0, 0, 0};
  rtc::BitBuffer z(zeros, 4);
  uint32_t v = 0;
  // There is no 1 bit to end the prefix, so the read fails and all 32 bits remain. Seeking to the
  // very end is allowed, but one bit beyond is not.
  EXPECT_FALSE(z.ReadExponentialGolomb(&v));
  EXPECT_EQ(z.RemainingBitCount(), 32u);
  EXPECT_FALSE(z.PeekBits(&v, 33));
  EXPECT_TRUE(z.Seek(4, 0));
  EXPECT_FALSE(z.Seek(4, 1));
  EXPECT_FALSE(z.ReadBits(&v, 1));
}

TEST(BitIoTest, WritesStraddleBytesAndKeepOtherBits) {
  uint8_t zero[2] = {0, 0};
  rtc::BitWriter w0(zero, 2);
  ASSERT_TRUE(w0.Seek(0, 6));
  // Bits 1 and 0 fill the low end of the first byte and the last 1 lands at the top of the second.
  // The run over 0xFF bytes shows that a 0 is really written and the neighbours stay set.
  ASSERT_TRUE(w0.WriteBits(0b101, 3));
  EXPECT_EQ(zero[0], 0x02);
  EXPECT_EQ(zero[1], 0x80);

  uint8_t ones[2] = {0xFF, 0xFF};
  rtc::BitWriter w1(ones, 2);
  ASSERT_TRUE(w1.Seek(0, 6));
  ASSERT_TRUE(w1.WriteBits(0b101, 3));
  EXPECT_EQ(ones[0], 0xFE);
  EXPECT_EQ(ones[1], 0xFF);
  EXPECT_FALSE(w1.WriteBits(0, 8));  // only 7 bits left

  uint8_t eg[2] = {0, 0};
  rtc::BitWriter w2(eg, 2);
  ASSERT_TRUE(w2.WriteExponentialGolomb(0));
  ASSERT_TRUE(w2.WriteExponentialGolomb(4));
  EXPECT_EQ(eg[0], 0b10010100);
  // This code would need 65 bits and only 10 are left.
  EXPECT_FALSE(w2.WriteExponentialGolomb(0xFFFFFFFF));

  // Every unsigned code written reads back, across byte boundaries.
  std::vector<uint8_t> buf(64, 0);
  rtc::BitWriter w(buf.data(), buf.size());
  // The largest value takes 63 bits: 31 zeros, then the 32 bits of value + 1.
  const uint32_t values[] = {0, 1, 2, 7, 255, 65536, 0x7FFFFFFF, 0xFFFFFFFE};
  for (uint32_t value : values) ASSERT_TRUE(w.WriteExponentialGolomb(value));
  rtc::BitBuffer r(buf.data(), buf.size());
  for (uint32_t value : values) {
    uint32_t got = 0;
    ASSERT_TRUE(r.ReadExponentialGolomb(&got));
    EXPECT_EQ(got, value);
  }
}

}  // namespace
}  // namespace rtcore
