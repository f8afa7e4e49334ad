/*
 * Checks the counters on a simulated clock, moved by hand so that interval borders fall exactly,
 * together with the sample accumulator, encoded image copies and the growth of fragmentation
 * headers. The counter tests share one pattern: add samples, advance the clock, then add another
 * sample, because only Add closes an interval. Metrics are then read from a recorded list, from
 * Stats or from both.
 */
#include "qos_client/zamo/rtcore/common_types/stats_counter.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"

namespace rtcore_qos {
namespace {

// Writes to a vector held by the test, since the counter owns and deletes the observer; the tests
// declare the vector before the counter so that it outlives it.
class RecordingMetricObserver : public MetricObserver {
 public:
  explicit RecordingMetricObserver(std::vector<int>* metrics) : metrics_(metrics) {}
  void OnMetric(int metric) override { metrics_->push_back(metric); }

 private:
  std::vector<int>* const metrics_;
};

TEST(RateCounterTest, ReportsTheIntervalSumPerSecondAndEmptyIntervals) {
  rtcore::SimulatedClock clock;
  std::vector<int> metrics;
  RateCounter counter(&clock, new RecordingMetricObserver(&metrics), true);
  EXPECT_FALSE(counter.HasSample());
  counter.Add(100);
  EXPECT_TRUE(counter.HasSample());
  clock.AdvanceTimeMilliseconds(1000);
  // Only 1000 of the 2000 ms have passed, so this joins the first 100.
  counter.Add(300);
  // 5000 ms after the interval started: (400 x 1000 + 1000) / 2000, then one empty interval;
  // the new sample belongs to the next interval.
  clock.AdvanceTimeMilliseconds(4000);
  counter.Add(50);
  EXPECT_EQ(metrics, (std::vector<int>{200, 0}));
  // The 50 still waits in the open interval, so the aggregate holds 200 and 0, and the average is
  // (200 + 1) / 2 = 100.
  const AggregatedStats stats = counter.Stats();
  EXPECT_EQ(stats.num_samples, 2);
  EXPECT_EQ(stats.min, 0);
  EXPECT_EQ(stats.max, 200);
  EXPECT_EQ(stats.average, 100);
  EXPECT_EQ(stats.ToStringWithMultiplier(1), "periodic_samples:2, {min:0, avg:100, max:200}");
}

TEST(RateCounterTest, WithoutEmptyIntervalsOnlyIntervalsWithSamplesCount) {
  rtcore::SimulatedClock clock;
  RateCounter counter(&clock, nullptr, false);
  counter.Add(100);
  clock.AdvanceTimeMilliseconds(8000);
  counter.Add(10);
  // Four intervals of 2000 ms passed but only the first held a sample; the 10 is not yet part of a
  // metric.
  EXPECT_EQ(counter.Stats().num_samples, 1);
}

TEST(MaxCounterTest, ReportsTheLargestSampleAndSkipsEmptyIntervals) {
  rtcore::SimulatedClock clock;
  std::vector<int> metrics;
  MaxCounter counter(&clock, new RecordingMetricObserver(&metrics), 1000);
  counter.Add(5);
  counter.Add(-3);
  counter.Add(9);
  // Three whole intervals pass and 500 ms carry over, so the 500 ms further down complete the
  // fourth, which holds the 1.
  clock.AdvanceTimeMilliseconds(3500);
  counter.Add(1);  // processes the first interval; the next two had no samples
  clock.AdvanceTimeMilliseconds(500);
  counter.Add(2);
  EXPECT_EQ(metrics, (std::vector<int>{9, 1}));
  EXPECT_EQ(counter.Stats().num_samples, 2);
}

TEST(SampleIntervalTest, SummarisesAndResets) {
  SampleInterval interval;
  IntervalSummary empty = interval.Summary();
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.min, -1);
  EXPECT_EQ(empty.max, -1);
  EXPECT_EQ(empty.average, 0);
  for (int sample : {5, 3, 9}) interval.Add(sample);
  const IntervalSummary summary = interval.Summary();
  EXPECT_EQ(summary.count, 3);
  EXPECT_EQ(summary.min, 3);
  EXPECT_EQ(summary.max, 9);
  // The sum 17 over 3 samples is cut to 5, not rounded to 6.
  EXPECT_EQ(summary.average, 5);
  interval.Reset();
  EXPECT_EQ(interval.Summary().count, 0);
}

TEST(EncodedImageTest, DefaultIsADeltaFrameWithUnknownQpAndCost) {
  const EncodedImage image;
  EXPECT_EQ(image._frameType, kVideoFrameDelta);
  EXPECT_EQ(image.qp_, -1);
  EXPECT_EQ(image.encode_time_ms_, -1);
  EXPECT_EQ(image.playout_delay_.min_ms, -1);
  EXPECT_EQ(image.playout_delay_.max_ms, -1);
  EXPECT_EQ(image.timing_present_, 0);
  EXPECT_EQ(image._buffer, nullptr);
  EXPECT_EQ(image._length, 0u);
  const CodecSpecificInfo info;
  EXPECT_EQ(info.codecType, kVideoCodecUnknown);
  EXPECT_EQ(info.codecSpecific.H264.picture_id, 0);
}

TEST(EncodedImageTest, CopyOwnsItsOwnBytes) {
  EncodedImage image;
  image.Allocate(8);
  image._buffer[0] = 0x65;
  image._length = 1;
  image.qp_ = 30;
  image.timing_ms_[EncodedImage::kPacerExit] = 77;
  EncodedImage copy(image);
  // Changing the source after the copy shows that the two do not share a buffer.
  image._buffer[0] = 0;
  ASSERT_NE(copy._buffer, nullptr);
  EXPECT_EQ(copy._buffer[0], 0x65);
  EXPECT_EQ(copy._length, 1u);
  EXPECT_EQ(copy.qp_, 30);
  EXPECT_EQ(copy.timing_ms_[EncodedImage::kPacerExit], 77);
  // Assigning an empty image must drop the old buffer and length, not keep them.
  copy = EncodedImage();
  EXPECT_EQ(copy._buffer, nullptr);
  EXPECT_EQ(copy._length, 0u);
}

TEST(FragmentationHeaderTest, GrowingAddsZeroEntriesAndKeepsTheOthers) {
  RTPFragmentationHeader header;
  header.VerifyAndAllocateFragmentationHeader(2);
  header.fragmentationOffset[1] = 40;
  header.fragmentationLength[1] = 7;
  header.VerifyAndAllocateFragmentationHeader(4);
  EXPECT_EQ(header.fragmentationVectorSize, 4);
  EXPECT_EQ(header.fragmentationOffset[1], 40u);
  EXPECT_EQ(header.fragmentationLength[1], 7u);
  // Index 3 exists only since the second call, so its zeros come from growing.
  EXPECT_EQ(header.fragmentationOffset[3], 0u);
  EXPECT_EQ(header.fragmentationPlType[3], 0);
  header.VerifyAndAllocateFragmentationHeader(1);  // never shrinks
  EXPECT_EQ(header.fragmentationVectorSize, 4);
}

}  // namespace
}  // namespace rtcore_qos
