/*
 * Checks the value the filter reports as numbers come and go, including duplicates and an empty
 * set. Expected values follow from the position (size - 1) * percentile, rounded down.
 */
#include "qos_client/zamo/rtcore/common_types/percentile_filter.h"

#include <cstdint>

#include "gtest/gtest.h"

namespace rtcore_qos {
namespace {

TEST(PercentileFilterTest, PercentileOfOneToTen) {
  struct Case {
    float percentile;
    // With ten values, 0.9 gives 8.1, so index 8 and value 9; 0.05 gives 0.45, so index 0 and
    // value 1.
    int64_t expected;
  } cases[] = {{0.9f, 9}, {0.05f, 1}, {0.5f, 5}, {1.0f, 10}, {0.0f, 1}};
  for (const Case& c : cases) {
    PercentileFilter<int64_t> filter(c.percentile);
    // Out of order, so the iterator has to move both ways.
    for (int64_t v : {5, 1, 10, 3, 8, 2, 9, 4, 7, 6}) filter.Insert(v);
    EXPECT_EQ(filter.GetPercentileValue(), c.expected) << c.percentile;
  }
}

TEST(PercentileFilterTest, FollowsErasuresAndRefusesAbsentValues) {
  PercentileFilter<int64_t> filter(0.5f);
  EXPECT_EQ(filter.GetPercentileValue(), 0);
  filter.Insert(7);
  EXPECT_EQ(filter.GetPercentileValue(), 7);
  for (int64_t v : {1, 2, 3, 4}) filter.Insert(v);  // 1 2 3 4 7
  EXPECT_EQ(filter.GetPercentileValue(), 3);
  EXPECT_FALSE(filter.Erase(5));
  EXPECT_EQ(filter.size(), 5u);
  EXPECT_TRUE(filter.Erase(3));  // the element at the percentile: 1 2 4 7
  // Four values remain: 3 * 0.5 is 1.5, so index 1, which holds 2.
  EXPECT_EQ(filter.GetPercentileValue(), 2);
  EXPECT_TRUE(filter.Erase(1));  // 2 4 7
  EXPECT_EQ(filter.GetPercentileValue(), 4);
  filter.Insert(4);  // 2 4 4 7
  // Each call removes just one of the two equal values, so the second also succeeds.
  EXPECT_TRUE(filter.Erase(4));
  EXPECT_TRUE(filter.Erase(4));
  EXPECT_TRUE(filter.Erase(2));
  EXPECT_EQ(filter.GetPercentileValue(), 7);
  EXPECT_TRUE(filter.Erase(7));
  EXPECT_EQ(filter.GetPercentileValue(), 0);
}

}  // namespace
}  // namespace rtcore_qos
