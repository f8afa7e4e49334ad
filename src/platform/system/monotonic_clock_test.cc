/*
 * Checks the real clock's order and 1/1 time base, then the fake's stepping and its release at the
 * end of the scope.
 */
#include "platform/system/monotonic_clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(MonotonicClockTest, NeverGoesBackAndHasANanosecondTimebase) {
  const uint64_t a = AbsoluteTicks();
  const uint64_t b = AbsoluteTicks();
  EXPECT_GE(b, a);
  EXPECT_GT(a, 0u);
  EXPECT_EQ(AbsoluteTimebase().numerator, 1u);
  EXPECT_EQ(AbsoluteTimebase().denominator, 1u);
}

TEST(MonotonicClockTest, FakeClockIsSteppedByHandAndThenReleased) {
  {
    ScopedFakeMonotonicClock fake(5000);
    EXPECT_EQ(AbsoluteTicks(), 5000u);
    fake.AdvanceMillis(2);
    // 5000 + 2 x 1000000 ticks.
    EXPECT_EQ(AbsoluteTicks(), 2005000u);
    fake.SetTicks(7);
    EXPECT_EQ(AbsoluteTicks(), 7u);
  }
  // The fake stopped at 7, so a larger count shows the system clock is being read again.
  EXPECT_GT(AbsoluteTicks(), 7u);
}

}  // namespace
}  // namespace platform
