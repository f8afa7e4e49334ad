#include "screenshare/qiv_read_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

uint8_t PatternAt(size_t index) { return static_cast<uint8_t>(index * 7 + index / 251); }

// Bytes written as they arrive survive each growth, and Take hands over exactly the bytes asked
// for, across the page and hand-over piece boundaries, leaving the buffer empty.
TEST(QivReadBufferTest, KeepsTheBytesAcrossGrowthAndHandsThemOverWhole) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    QivReadBuffer buffer;
    size_t have = 0;
    // Grows in steps of unequal size, as a read does, writing each step before the next growth.
    for (size_t step = 1000; have < size; step *= 3) {
      const size_t next = std::min(size, have + step);
      ASSERT_TRUE(buffer.Reserve(next));
      ASSERT_GE(buffer.capacity(), next);
      for (; have < next; ++have) buffer.data()[have] = PatternAt(have);
    }
    const std::vector<uint8_t> bytes = buffer.Take(size);
    ASSERT_EQ(bytes.size(), size);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], PatternAt(i)) << i;
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
  }
}

// A growth the system cannot back is refused and leaves the bytes held as they were.
TEST(QivReadBufferTest, AGrowthThatCannotBeBackedKeepsTheBytes) {
  QivReadBuffer buffer;
  ASSERT_TRUE(buffer.Reserve(10));
  for (size_t i = 0; i < 10; ++i) buffer.data()[i] = PatternAt(i);
  const size_t capacity = buffer.capacity();
  EXPECT_FALSE(buffer.Reserve(size_t{1} << 62));
  EXPECT_EQ(buffer.capacity(), capacity);
  const std::vector<uint8_t> bytes = buffer.Take(10);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(bytes[i], PatternAt(i)) << i;
}

}  // namespace
