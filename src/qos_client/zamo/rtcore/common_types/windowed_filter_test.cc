#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace rtcore_qos {
namespace {

using MaxFilter = WindowedFilter<int32_t, std::greater<int32_t>, int64_t>;
using MinFilter = WindowedFilter<uint32_t, std::less<uint32_t>, int64_t>;

TEST(WindowedFilterTest, MaximumAgesOutThroughTheLesserEstimates) {
  MaxFilter filter(100, 0, 0);
  filter.Update(10, 0);
  EXPECT_EQ(filter.GetBest(), 10);
  filter.Update(7, 30);  // second and third: 7 (30)
  filter.Update(5, 60);  // worse than the third and the third is fresh: ignored
  EXPECT_EQ(filter.GetThirdBest(), 7);
  filter.Update(5, 81);  // the third equals the second and is older than half a window
  EXPECT_EQ(filter.GetBest(), 10);
  EXPECT_EQ(filter.GetSecondBest(), 7);
  EXPECT_EQ(filter.GetThirdBest(), 5);
  filter.Update(4, 101);  // the best is older than the window: 7, 5, 4
  EXPECT_EQ(filter.GetBest(), 7);
  EXPECT_EQ(filter.GetSecondBest(), 5);
  EXPECT_EQ(filter.GetThirdBest(), 4);
  filter.Update(12, 102);  // a better sample replaces all three
  EXPECT_EQ(filter.GetThirdBest(), 12);
  // Beyond the window of the third estimate, any sample replaces all three.
  filter.Update(1, 300);
  EXPECT_EQ(filter.GetBest(), 1);
}

TEST(WindowedFilterTest, QuarterWindowRefreshesTheSecondEstimate) {
  MaxFilter filter(100, 0, 0);
  filter.Update(10, 0);
  filter.Update(3, 26);  // second equals best and is older than a quarter window
  EXPECT_EQ(filter.GetBest(), 10);
  EXPECT_EQ(filter.GetSecondBest(), 3);
  EXPECT_EQ(filter.GetThirdBest(), 3);
}

TEST(WindowedFilterTest, MinimumKeepsTheSmallest) {
  MinFilter filter(10000, 10, 0);
  filter.Update(10, 0);  // the zero value: replaced by the next sample
  filter.Update(20, 1);
  EXPECT_EQ(filter.GetBest(), 20u);
  filter.Update(5, 2);
  filter.Update(8, 3);
  EXPECT_EQ(filter.GetSecondBest(), 5u);
  filter.Update(8, 2503);  // the second equals the best and is older than a quarter window
  EXPECT_EQ(filter.GetBest(), 5u);
  EXPECT_EQ(filter.GetSecondBest(), 8u);
}

}  // namespace
}  // namespace rtcore_qos
