/*
 * Drives the estimator with a simulated clock and sender reports whose true NTP times are known,
 * so an estimate can be compared with the exact capture time. SendReport moves the clock, and the
 * order of calls matters because two reports are needed before Estimate answers.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remote_ntp_time_estimator.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kRttMs = 20;

class RemoteNtpTimeEstimatorTest : public ::testing::Test {
 protected:
  // A sender sharing the receiver's NTP clock, whose report arrives half an RTT later.
  bool SendReport() {
    // Both stamps are taken before the clock advances, so they describe the send time and not the
    // arrival.
    const rtcore::NtpTime ntp = clock_.NowNtp();
    const uint32_t rtp = RtpOf(clock_.NowNtpMillis());
    clock_.AdvanceTimeMilliseconds(kRttMs / 2);
    const bool ok = estimator_.UpdateRtcpTimestamp(kRttMs, ntp.seconds(), ntp.fractions(), rtp);
    // With the 10 ms of travel this makes 1000 ms per report.
    clock_.AdvanceTimeMilliseconds(1000 - kRttMs / 2);
    return ok;
  }
  // 90 ticks per ms from an arbitrary start, wrapping at 32 bits.
  static uint32_t RtpOf(int64_t ntp_ms) { return static_cast<uint32_t>(ntp_ms * 90 + 12345); }

  rtcore::SimulatedClock clock_{123456789};
  RemoteNtpTimeEstimator estimator_{&clock_};
};

TEST_F(RemoteNtpTimeEstimatorTest, EstimatesInTheReceiverClockOnceReportsSuffice) {
  EXPECT_EQ(estimator_.Estimate(RtpOf(clock_.NowNtpMillis())), -1);
  ASSERT_TRUE(SendReport());
  EXPECT_EQ(estimator_.Estimate(RtpOf(clock_.NowNtpMillis())), -1);
  ASSERT_TRUE(SendReport());

  rtc::LogCaptureForTest log;
  const int64_t capture_ntp_ms = clock_.NowNtpMillis() - 40;
  EXPECT_NEAR(estimator_.Estimate(RtpOf(capture_ntp_ms)), capture_ntp_ms, 1);
  // Only the successful estimate logs; the two calls that returned -1 left before the log step.
  EXPECT_EQ(log.lines().size(), 1u);
  clock_.AdvanceTimeMilliseconds(5000);
  EXPECT_NEAR(estimator_.Estimate(RtpOf(capture_ntp_ms)), capture_ntp_ms, 1);
  EXPECT_EQ(log.lines().size(), 1u);  // at most one line per 10 s
}

}  // namespace
}  // namespace rtcore_qos
