/*
 * Compares the generator with a separate copy of its algorithm, then checks determinism, bounds
 * and the zero seed.
 */
#include "common/rtcore/rtc_base/random.h"

#include <gtest/gtest.h>

namespace rtcore {
namespace {

TEST(RandomTest, FollowsXorshift64Star) {
  // Reference: the algorithm written out independently for the first outputs of seed 1.
  uint64_t state = 1;
  Random random(1);
  for (int i = 0; i < 5; ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // Truncating after the 64-bit multiplication gives the same low 32 bits as truncating the
    // state first, as the generator does.
    const uint32_t expected = static_cast<uint32_t>(state * 0x4F6CDD1Dull);
    EXPECT_EQ(random.Rand(0, 0xFFFFFFFFu), expected) << "the full range gives the raw output";
  }
}

TEST(RandomTest, SameSeedSameSequenceAndBoundsHold) {
  Random a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const uint32_t x = a.Rand(10, 20);
    EXPECT_EQ(x, b.Rand(10, 20));
    EXPECT_GE(x, 10u);
    EXPECT_LE(x, 20u);
    // One differing draw is enough, since two seeds may agree on single values of so small a
    // range.
    differs |= x != c.Rand(10, 20);
  }
  EXPECT_TRUE(differs);
}

TEST(RandomTest, SingleValueRangeStillAdvances) {
  Random a(7), b(7);
  EXPECT_EQ(a.Rand(5, 5), 5u);
  b.Rand(0, 0xFFFFFFFFu);
  // Equal outputs here show that a draw moves the state by one step whatever its range.
  EXPECT_EQ(a.Rand(0, 0xFFFFFFFFu), b.Rand(0, 0xFFFFFFFFu));
}

TEST(RandomTest, ZeroSeedStaysZero) {
  Random zero(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zero.Rand(0, 0xFFFFFFFFu), 0u);
}

}  // namespace
}  // namespace rtcore
