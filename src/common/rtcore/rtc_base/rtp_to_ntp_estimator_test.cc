/*
 * Feeds hand-made sender reports to the estimator and checks the fitted line, the refusals and the
 * restart after repeated invalid reports. Most reports are one second and 90000 ticks apart, which
 * gives 90 ticks per ms and results that can be worked out by hand.
 */
#include "common/rtcore/rtc_base/rtp_to_ntp_estimator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {
namespace {

// Copies of the estimator's log messages; a change of wording there has to be made here too.
constexpr char kDropping[] = "Newer RTCP SR report with older RTP timestamp, dropping";
constexpr char kClearing[] =
    "Multiple consecutively invalid RTCP SR reports, clearing measurements.";

TEST(RtpToNtpEstimatorTest, TwoReportsFitTheLine) {
  RtpToNtpEstimator estimator;
  bool new_sr = false;
  int64_t ms = 0;
  EXPECT_TRUE(estimator.AddReport(1, 0, 90000, &new_sr));
  EXPECT_TRUE(new_sr);
  EXPECT_FALSE(estimator.Estimate(90000, &ms));  // one pair: no fit yet
  EXPECT_TRUE(estimator.AddReport(2, 0, 180000, &new_sr));
  EXPECT_TRUE(new_sr);
  EXPECT_DOUBLE_EQ(estimator.ticks_per_ms(), 90.0);
  // The line passes through the origin, so 135000 / 90 gives 1500.
  ASSERT_TRUE(estimator.Estimate(135000, &ms));
  EXPECT_EQ(ms, 1500);
  // The same report again is known: accepted, but nothing new stored.
  EXPECT_TRUE(estimator.AddReport(2, 0, 180000, &new_sr));
  EXPECT_FALSE(new_sr);
  EXPECT_TRUE(estimator.AddReport(3, 0, 180000, &new_sr));  // same RTP timestamp
  EXPECT_FALSE(new_sr);
}

TEST(RtpToNtpEstimatorTest, RejectsZeroAndOlderReports) {
  RtpToNtpEstimator estimator;
  // Starts as true to show that a refused report sets it to false.
  bool new_sr = true;
  // With no pair stored there is nothing to compare against, so the refusal comes from the
  // NtpTime::Valid check.
  EXPECT_FALSE(estimator.AddReport(0, 0, 1234, &new_sr));
  EXPECT_FALSE(new_sr);
  ASSERT_TRUE(estimator.AddReport(2, 0, 180000, &new_sr));
  // The RTP timestamp moves forward, which leaves the NTP time as the sole reason for the refusal.
  EXPECT_FALSE(estimator.AddReport(1, 0, 190000, &new_sr));  // older NTP time
  EXPECT_FALSE(new_sr);
}

TEST(RtpToNtpEstimatorTest, ThirdInvalidReportInARowRestartsFromIt) {
  rtc::LogCaptureForTest sink(0, rtc::kLogWarning);
  RtpToNtpEstimator estimator;
  bool new_sr = false;
  ASSERT_TRUE(estimator.AddReport(1, 0, 90000, &new_sr));
  ASSERT_TRUE(estimator.AddReport(2, 0, 180000, &new_sr));
  // NTP time advances while RTP falls behind 180000: the first of three invalid reports in a row.
  EXPECT_FALSE(estimator.AddReport(3, 0, 170000, &new_sr));
  EXPECT_TRUE(sink.Contains(kDropping));
  EXPECT_FALSE(estimator.AddReport(4, 0, 160000, &new_sr));
  EXPECT_FALSE(sink.Contains(kClearing));
  EXPECT_TRUE(estimator.AddReport(5, 0, 150000, &new_sr));
  EXPECT_TRUE(new_sr);
  EXPECT_TRUE(sink.Contains(kClearing));
  // The old fit stays until the next pair refits the line.
  int64_t ms = 0;
  EXPECT_TRUE(estimator.Estimate(150000, &ms));
  EXPECT_TRUE(estimator.AddReport(6, 0, 240000, &new_sr));
  // The new pairs (5000 ms, 150000) and (6000 ms, 240000) give slope 90 and offset -300000, so
  // (240000 + 300000) / 90 = 6000.
  ASSERT_TRUE(estimator.Estimate(240000, &ms));
  EXPECT_EQ(ms, 6000);
}

TEST(RtpToNtpEstimatorTest, EstimatesForwardAcrossTheRtpWrap) {
  RtpToNtpEstimator estimator;
  bool new_sr = false;
  const uint32_t before_wrap = 0xFFFFFFFFu - 44999u;  // 2^32 - 45000
  ASSERT_TRUE(estimator.AddReport(1, 0, before_wrap, &new_sr));
  ASSERT_TRUE(estimator.AddReport(2, 0, 45000, &new_sr));  // 90000 ticks later, wrapped
  EXPECT_DOUBLE_EQ(estimator.ticks_per_ms(), 90.0);
  int64_t ms = 0;
  // 90000 lies 135000 ticks after before_wrap, that is 1500 ms after the first report at 1000 ms.
  ASSERT_TRUE(estimator.Estimate(90000, &ms));
  EXPECT_EQ(ms, 2500);
  ASSERT_TRUE(estimator.Estimate(before_wrap, &ms));
  EXPECT_EQ(ms, 1000);
}

TEST(RtpToNtpEstimatorTest, RefusesANegativeEstimate) {
  RtpToNtpEstimator estimator;
  bool new_sr = false;
  ASSERT_TRUE(estimator.AddReport(1, 0, 200000, &new_sr));
  ASSERT_TRUE(estimator.AddReport(2, 0, 290000, &new_sr));
  int64_t ms = -7;
  // Slope 90 and offset 110000 put this timestamp near -111 ms; the -7 below shows that the output
  // is left untouched.
  EXPECT_FALSE(estimator.Estimate(100000, &ms));
  EXPECT_EQ(ms, -7);
}

}  // namespace
}  // namespace rtcore
