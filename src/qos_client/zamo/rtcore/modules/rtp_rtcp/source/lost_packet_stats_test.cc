/*
 * Feeds loss sequences to LostPacketStats and compares all three figures at once: small cases
 * first, then enough numbers to force pruning by size and by progress past the wrap, where the
 * figures must come out as if nothing had been folded.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/lost_packet_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtcore_qos {
namespace {

struct Figures {
  int single;
  int events;
  int packets;
  bool operator==(const Figures& o) const {
    return single == o.single && events == o.events && packets == o.packets;
  }
};

Figures Of(const LostPacketStats& stats) {
  return {stats.SingleLossCount(), stats.MultiLossEventCount(), stats.MultiLossPacketCount()};
}

TEST(LostPacketStatsTest, CountsIsolatedLossesAndBursts) {
  struct Case {
    const char* name;
    std::vector<uint16_t> lost;
    Figures expected;
  };
  const Case cases[] = {
      {"none", {}, {0, 0, 0}},
      {"isolated and burst", {10, 11, 12, 20}, {1, 1, 3}},
      {"out of order", {20, 12, 10, 11}, {1, 1, 3}},
      {"burst across the wrap", {65534, 65535, 0, 1}, {0, 1, 4}},
      {"isolated on both sides of the wrap", {65530, 2}, {2, 0, 0}},
  };
  for (const Case& c : cases) {
    LostPacketStats stats;
    for (uint16_t n : c.lost) stats.AddLost(n);
    EXPECT_TRUE(Of(stats) == c.expected) << c.name;
  }
}

TEST(LostPacketStatsTest, PruningKeepsTheFigures) {
  LostPacketStats stats;
  // Runs of three every ten numbers, then isolated ones: well past the 100 numbers kept.
  for (uint16_t base = 0; base < 400; base += 10) {
    for (uint16_t i = 0; i < 3; ++i) stats.AddLost(base + i);
  }
  for (uint16_t n = 1000; n < 1100; n += 2) stats.AddLost(n);
  // 40 runs of three make 40 events and 120 packets; 1000 to 1098 in steps of two add 50 isolated
  // losses.
  EXPECT_TRUE(Of(stats) == (Figures{50, 40, 120}));
}

TEST(LostPacketStatsTest, WrappedNumbersPastAQuarterFoldTheOldRuns) {
  LostPacketStats stats;
  stats.AddLost(65000);
  stats.AddLost(65535);
  stats.AddLost(0);
  stats.AddLost(0x4001);  // forces pruning of the pre-wrap runs
  // 65535 and 0 form the burst across the wrap; 65000 and 0x4001 stay isolated, even though
  // pruning folds 65000 first.
  EXPECT_TRUE(Of(stats) == (Figures{2, 1, 2}));
}

}  // namespace
}  // namespace rtcore_qos
