/*
 * Checks the delay arithmetic of a single timing without a master. The simulated clock is never
 * advanced; lateness and earliness are expressed as offsets from its fixed time. Private state is
 * read back through GetTimings, whose outputs are used even where it returns false.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

class TimingTest : public ::testing::Test {
 protected:
  rtcore::SimulatedClock clock_{5000000};
  VCMTiming timing_{&clock_};
};

TEST_F(TimingTest, WithZeroPlayoutDelaysFramesRenderNow) {
  timing_.SetMinPlayoutDelay(0);
  timing_.SetMaxPlayoutDelay(0);
  timing_.IncomingTimestamp(90000, clock_.NowMillis());
  // The timestamp is 99 s ahead of the one received, yet the result is still now.
  EXPECT_EQ(timing_.RenderTimeMs(9000000, clock_.NowMillis(), 0), clock_.NowMillis());
}

TEST_F(TimingTest, RenderTimeAddsTheCurrentDelayWithinThePlayoutBounds) {
  const int64_t now = clock_.NowMillis();
  timing_.IncomingTimestamp(90000, now);
  timing_.SetJitterDelay(40);
  // The timestamp is the one just received, so it maps to now and only the delay shows.
  EXPECT_EQ(timing_.RenderTimeMs(90000, now, 0), now + 40);
  timing_.SetMinPlayoutDelay(70);
  EXPECT_EQ(timing_.RenderTimeMs(90000, now, 0), now + 70);
  timing_.SetMaxPlayoutDelay(50);
  EXPECT_EQ(timing_.RenderTimeMs(90000, now, 0), now + 50);
}

TEST_F(TimingTest, FirstJitterDelayStartsTheCurrentDelayAndLaterOnesDoNot) {
  int decode, max_decode, current, target, jitter, min_playout, render;
  timing_.SetJitterDelay(40);
  timing_.SetJitterDelay(60);
  EXPECT_FALSE(
      timing_.GetTimings(&decode, &max_decode, &current, &target, &jitter, &min_playout, &render));
  EXPECT_EQ(current, 40);
  EXPECT_EQ(jitter, 60);
  // No decode time is known yet, so the target is jitter plus the default render delay of 10.
  EXPECT_EQ(target, 60 + 10);
}

TEST_F(TimingTest, LateDecodesRaiseTheCurrentDelayUpToTheTarget) {
  timing_.SetRenderDelay(0);
  timing_.SetJitterDelay(90);   // current 90
  timing_.SetJitterDelay(100);  // target 100
  const int64_t now = clock_.NowMillis();
  // With no decode time or render delay, 90 + 30 = 120 is capped at the target of 100.
  timing_.UpdateCurrentDelay(now - 30, now);  // decoded 30 ms late
  EXPECT_EQ(timing_.TargetDelay(), 100);
  int decode, max_decode, current, target, jitter, min_playout, render;
  timing_.GetTimings(&decode, &max_decode, &current, &target, &jitter, &min_playout, &render);
  EXPECT_EQ(current, 100);
  timing_.UpdateCurrentDelay(now + 30, now);  // early: no change
  timing_.GetTimings(&decode, &max_decode, &current, &target, &jitter, &min_playout, &render);
  EXPECT_EQ(current, 100);
}

TEST_F(TimingTest, MaxWaitingTimeSubtractsDecodeAndRenderTimeAndNeverGoesNegative) {
  const int64_t now = clock_.NowMillis();
  // 50 ms less the default render delay of 10; the second case would be -15.
  EXPECT_EQ(timing_.MaxWaitingTime(now + 50, now), 40u);
  EXPECT_EQ(timing_.MaxWaitingTime(now - 5, now), 0u);
}

TEST_F(TimingTest, GetTimingsAnswersAfterTheFirstDecode) {
  int decode, max_decode, current, target, jitter, min_playout, render;
  EXPECT_FALSE(
      timing_.GetTimings(&decode, &max_decode, &current, &target, &jitter, &min_playout, &render));
  EXPECT_EQ(timing_.ReportDecodeTime(0, 12, clock_.NowMillis(), 0), 0);
  EXPECT_TRUE(
      timing_.GetTimings(&decode, &max_decode, &current, &target, &jitter, &min_playout, &render));
  EXPECT_EQ(decode, 12);
  timing_.Reset();
  // Still true, because Reset keeps the count of decoded frames.
  EXPECT_TRUE(
      timing_.GetTimings(&decode, &max_decode, &current, &target, &jitter, &min_playout, &render));
  EXPECT_EQ(render, 10);
}

}  // namespace
}  // namespace rtcore_qos
