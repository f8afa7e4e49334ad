#include "qos_client/zamo/rtcore/modules/video_coding/stream_jitter_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace rtcore_qos {
namespace video_coding {
namespace {

constexpr uint32_t kTicksPerMs = 90;

int64_t HistogramSum(const StreamJitterEstimate& estimate) {
  int64_t sum = 0;
  for (int k = 0; k < StreamJitterEstimate::kNumBins; ++k) sum += estimate.histogram()[k];
  return sum;
}

TEST(StreamJitterEstimateTest, InitialDistributionIsNormalisedAndAt80Ms) {
  StreamJitterEstimate estimate;
  EXPECT_EQ(HistogramSum(estimate), int64_t{1} << 30);
  EXPECT_EQ(estimate.PercentileMs(), 80);
  EXPECT_EQ(estimate.target_ms(), 0);
}

TEST(StreamJitterEstimateTest, SamplesByPictureIdGap) {
  struct Case {
    const char* name;
    uint16_t second_id;
    uint32_t gap_ms;
    int bin_that_grows;
    int32_t interval_ms;
  };
  const Case cases[] = {
      {"consecutive", 101, 40, 0, 40},
      {"gap of 5 over 200 ms", 105, 200, 4, 40},
      {"gap of 21 adds 0 but sets the interval", 121, 420, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamJitterEstimate estimate;
    estimate.Update(100, 9000);
    const int32_t before = estimate.histogram()[c.bin_that_grows];
    estimate.Update(c.second_id, 9000 + c.gap_ms * kTicksPerMs);
    EXPECT_EQ(estimate.frame_interval_ms(), c.interval_ms);
    // Every other bin only decays; the sample's bin gains the weight of one sample.
    EXPECT_GT(estimate.histogram()[c.bin_that_grows], before);
    EXPECT_EQ(HistogramSum(estimate), int64_t{1} << 30);
  }
}

TEST(StreamJitterEstimateTest, ReorderedFrameAddsDelayFromTheInterval) {
  StreamJitterEstimate estimate;
  estimate.Update(10, 0);
  estimate.Update(11, 33 * kTicksPerMs);  // interval 33 ms
  estimate.Update(8, 100 * kTicksPerMs);  // 3 ids older
  EXPECT_EQ(estimate.last_reorder_delay_ms(), 66);
  EXPECT_EQ(estimate.last_picture_id(), 8);
  // Repeating the same timestamp or picture id changes nothing.
  estimate.Update(9, 100 * kTicksPerMs);
  EXPECT_EQ(estimate.last_picture_id(), 8);
}

// Zero samples move mass into bin 0 while the tail decays, so the percentile steps down a bin
// each time the mass beyond it falls under 5 %, and reaches 0 once bin 0 passes 95 %.
TEST(StreamJitterEstimateTest, ZeroSamplesWalkThePercentileDownWhileTheTargetDecays) {
  StreamJitterEstimate estimate;
  uint16_t id = 0;
  uint32_t ts = 0;
  estimate.Update(id, ts);  // first frame: no sample
  struct Step {
    int sample;
    int64_t percentile_ms;
  };
  const Step steps[] = {{1, 80}, {32, 60}, {131, 40}, {229, 20}, {327, 0}};
  int64_t percentile_ms = -1;
  int64_t target_ms = 0;
  size_t next_step = 0;
  for (int i = 1; i <= 400; ++i) {
    estimate.Update(++id, ts += 3000);
    if (next_step < std::size(steps) && i == steps[next_step].sample) {
      percentile_ms = steps[next_step++].percentile_ms;
    }
    ASSERT_EQ(estimate.PercentileMs(), percentile_ms) << "sample " << i;
    target_ms = std::max(percentile_ms, (30 * target_ms + 16) >> 5);
    ASSERT_EQ(estimate.target_ms(), target_ms) << "sample " << i;
  }
  EXPECT_GT(estimate.histogram()[0], 0x3CCCCCCC);
}

}  // namespace
}  // namespace video_coding
}  // namespace rtcore_qos
