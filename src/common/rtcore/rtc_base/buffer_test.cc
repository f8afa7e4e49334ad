/*
 * Checks how the buffer grows, appends and moves, by comparing capacities and storage addresses as
 * well as contents.
 */
#include "common/rtcore/rtc_base/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace rtc {
namespace {

TEST(BufferTest, CapacityGrowthRule) {
  struct Case {
    size_t capacity, request;
    bool headroom;
    size_t expected;
  };
  const Case kCases[] = {
      {100, 120, true, 150},   // half again is enough
      {100, 200, true, 200},   // half again is not
      {100, 120, false, 120},  // exact fit
      {0, 40, true, 40},       // half of nothing adds nothing
  };
  for (const Case& c : kCases) {
    // A bare 0 would also convert to a null `const uint8_t*`, making the constructor call
    // ambiguous.
    Buffer buffer(size_t{0}, c.capacity);
    buffer.EnsureCapacityWithHeadroom(c.request, c.headroom);
    EXPECT_EQ(buffer.capacity(), c.expected) << c.capacity << " -> " << c.request;
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(BufferTest, GrowingKeepsContentsAndSmallRequestsDoNotReallocate) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  Buffer buffer(bytes, 4, 8);
  const uint8_t* before = buffer.data();
  buffer.EnsureCapacityWithHeadroom(8, true);
  EXPECT_EQ(buffer.data(), before);
  // One more than the capacity of 8 forces growth, to 8 + 8 / 2 = 12 because that exceeds 9.
  buffer.EnsureCapacityWithHeadroom(9, true);
  EXPECT_EQ(buffer.capacity(), 12u);
  ASSERT_EQ(buffer.size(), 4u);
  EXPECT_EQ(std::memcmp(buffer.data(), bytes, 4), 0);
}

TEST(BufferTest, AppendsIncludingFromItsOwnBytes) {
  const uint8_t bytes[] = {1, 2, 3};
  Buffer buffer;
  buffer.AppendData(bytes, 3);
  buffer.AppendData(buffer.data(), buffer.size());  // grows while reading itself
  const uint8_t expected[] = {1, 2, 3, 1, 2, 3};
  ASSERT_EQ(buffer.size(), 6u);
  EXPECT_EQ(std::memcmp(buffer.data(), expected, 6), 0);
  // SetData only resets the size before appending, so the storage for 6 elements stays, as it does
  // after Clear.
  buffer.SetData(bytes + 1, 2);
  ASSERT_EQ(buffer.size(), 2u);
  EXPECT_EQ(buffer[0], 2);
  buffer.Clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_GE(buffer.capacity(), 6u);
}

TEST(BufferTest, MoveLeavesTheSourceEmpty) {
  // The 16 elements are uninitialised, so the test compares only the address and sizes; an
  // unchanged address shows that the move took over the storage without copying.
  Buffer source(16);
  const uint8_t* data = source.data();
  Buffer target(std::move(source));
  EXPECT_EQ(target.data(), data);
  EXPECT_EQ(target.size(), 16u);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);
  EXPECT_EQ(source.data(), nullptr);
}

}  // namespace
}  // namespace rtc
