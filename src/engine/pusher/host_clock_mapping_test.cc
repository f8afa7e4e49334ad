#include "engine/pusher/host_clock_mapping.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(HostClockMappingTest, OneOffsetForEveryTrackUntilTheHostClockJumps) {
  int64_t now = 1700000000000000;
  HostClockMapping mapping([&] { return now; });
  // The first stamp arrives 5 ms after it was taken; later ones, of either track, arrive
  // early or late but keep their distance to it.
  EXPECT_EQ(now, mapping.ToLocal(5000));
  const int64_t origin = now - 5000;
  now += 40000;
  EXPECT_EQ(origin + 10000, mapping.ToLocal(10000));  // audio from 30 ms ago
  EXPECT_EQ(origin + 45000, mapping.ToLocal(45000));  // video from 0 ms ago
  now += 1500000;
  EXPECT_EQ(origin + 50000, mapping.ToLocal(50000));  // held back 1.5 s: still the same clock
  // The host's clock jumped 100 s ahead: a new offset.
  EXPECT_EQ(now, mapping.ToLocal(100000000));
  now += 10000;
  EXPECT_EQ(now, mapping.ToLocal(100010000));
  mapping.Reset();
  now += 10000;
  EXPECT_EQ(now, mapping.ToLocal(999));
}

}  // namespace
}  // namespace engine
