#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmbr_help.h"

#include <gtest/gtest.h>

#include <limits>

namespace rtcore_qos {
namespace {

using rtcp::TmmbItem;

std::vector<uint32_t> Ssrcs(const std::vector<TmmbItem>& items) {
  std::vector<uint32_t> ssrcs;
  for (const TmmbItem& item : items) ssrcs.push_back(item.ssrc());
  return ssrcs;
}

TEST(TmmbrHelpTest, BoundingSetIsTheLowerEnvelope) {
  struct Case {
    const char* name;
    std::vector<TmmbItem> candidates;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"all zero", {{1, 0, 40}, {2, 0, 20}}, {}},
      {"single", {{7, 0, 10}, {3, 50000, 12}}, {3}},
      {"same overhead keeps the lower", {{1, 100000, 40}, {2, 200000, 40}}, {1}},
      {"smaller overhead above the lowest", {{1, 100000, 40}, {2, 200000, 20}}, {1}},
      // Lines cross at 2500 packets/s, below the first's 5000: both bound.
      {"crossing lines", {{1, 100000, 20}, {2, 200000, 60}}, {1, 2}},
      // The third line meets the first below where the second did: the second is dropped.
      {"middle line above the envelope",
       {{1, 100000, 10}, {2, 150000, 20}, {3, 160000, 40}},
       {1, 3}},
      // Crossing beyond the first line's own packet rate: the second never bounds.
      {"crossing past the maximum rate", {{1, 100000, 10}, {2, 300000, 20}}, {1}},
      {"zero overhead first", {{1, 100000, 0}, {2, 200000, 100}}, {1, 2}},
  };
  for (const Case& c : cases) {
    const std::vector<TmmbItem> set = TMMBRHelp::FindBoundingSet(c.candidates);
    EXPECT_EQ(Ssrcs(set), c.expected) << c.name;
  }
}

TEST(TmmbrHelpTest, OwnerAndMinimum) {
  const std::vector<TmmbItem> none;
  EXPECT_FALSE(TMMBRHelp::IsOwner(none, 1));
  EXPECT_EQ(TMMBRHelp::CalcMinBitrate(none), std::numeric_limits<uint64_t>::max());

  const std::vector<TmmbItem> set = {{1, 300000, 20}, {2, 120000, 60}};
  EXPECT_TRUE(TMMBRHelp::IsOwner(set, 2));
  EXPECT_FALSE(TMMBRHelp::IsOwner(set, 3));
  EXPECT_EQ(TMMBRHelp::CalcMinBitrate(set), 120000u);
}

}  // namespace
}  // namespace rtcore_qos
