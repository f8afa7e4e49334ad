/*
 * Drives the subscription list through publish updates, server notifications and key-frame
 * requests, and checks the push and allowed answers after each. Time comes from a simulated clock,
 * so the 500 ms limit can be tested to the millisecond without sleeping. Log captures confirm
 * which calls count as a change.
 */
#include "qos_client/zamo/rtcore/common_types/nubo_subscription_list.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

class NuboSubscriptionListTest : public ::testing::Test {
 protected:
  NuboSubscriptionListTest() {
    list_.OnPublishUpdate({{2, "cam", 1}, {1, "small", 1}, {0, "audio", 0}});
  }

  // Must start at 500 ms or later: an entry that never flipped has change time 0, and would
  // otherwise still fall within the keep-pushing period.
  rtcore::SimulatedClock clock_{20000000};
  NuboSubscriptionList list_;
};

TEST_F(NuboSubscriptionListTest, PublishUpdateListsOnlyStreamsPushedBySubscription) {
  // Until the first notification an entry is neither pushed nor allowed.
  EXPECT_FALSE(list_.ShouldPush("cam"));
  EXPECT_FALSE(list_.IsStreamAllowed("cam"));
  // Not pushed by subscription: no entry, so allowed and never pushed.
  EXPECT_TRUE(list_.IsStreamAllowed("audio"));
  EXPECT_FALSE(list_.ShouldPush("audio"));

  ASSERT_TRUE(list_.OnNotifyPushBySub({"cam"}));
  // A list with settings 0 adds nothing; an entry it still names keeps its flags.
  rtc::LogCaptureForTest log;
  list_.OnPublishUpdate({{2, "cam", 0}});
  EXPECT_TRUE(list_.ShouldPush("cam"));
  EXPECT_TRUE(list_.IsStreamAllowed("small"));  // removed
  EXPECT_TRUE(log.Contains("<ZAMO> NuboSubscriptionList::OnPublishUpdate, ")) << log.Text();

  list_.OnPublishUpdate({});
  // Removing the entry ends pushing at once; the 500 ms apply only to a stream still in the list.
  EXPECT_FALSE(list_.ShouldPush("cam"));
}

TEST_F(NuboSubscriptionListTest, DroppedStreamKeepsPushingFor500Ms) {
  ASSERT_TRUE(list_.OnNotifyPushBySub({"cam", "small"}));
  EXPECT_TRUE(list_.ShouldPush("cam"));
  EXPECT_FALSE(list_.IsStreamAllowed("cam"));

  rtc::LogCaptureForTest log;
  ASSERT_TRUE(list_.OnNotifyPushBySub({"small"}));
  // The text names every entry in map order, not just the one that changed.
  EXPECT_TRUE(log.Contains("noti push_by_sub chg: cam:0  small:1  ")) << log.Text();
  EXPECT_TRUE(list_.IsStreamAllowed("cam"));
  EXPECT_TRUE(list_.ShouldPush("cam"));
  clock_.AdvanceTimeMilliseconds(499);
  EXPECT_TRUE(list_.ShouldPush("cam"));
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_FALSE(list_.ShouldPush("cam"));

  // The same list again changes nothing and logs nothing.
  EXPECT_FALSE(list_.OnNotifyPushBySub({"small"}));
  // A name without an entry is ignored, so it does not count as a change.
  EXPECT_FALSE(list_.OnNotifyPushBySub({"small", "unknown"}));
  EXPECT_EQ(log.Count("noti push_by_sub chg"), 1);
}

TEST_F(NuboSubscriptionListTest, StartPushByFirStartsOnlyAStreamNotPushing) {
  ASSERT_TRUE(list_.OnNotifyPushBySub({"cam"}));
  {
    rtc::LogCaptureForTest log;
    EXPECT_FALSE(list_.StartPushByFir("cam"));
    EXPECT_TRUE(log.Contains("fir push_by_sub: cam"));
    EXPECT_FALSE(log.Contains("nubo push_by_sub: start pushing by fir"));
  }
  {
    rtc::LogCaptureForTest log;
    // The notification above left this stream off, so the request is what starts it.
    EXPECT_TRUE(list_.StartPushByFir("small"));
    EXPECT_TRUE(log.Contains("fir push_by_sub: small"));
    EXPECT_TRUE(log.Contains("nubo push_by_sub: start pushing by fir small"));
  }
  // Far beyond 500 ms, so the stream can be pushing only because its flag is set.
  clock_.AdvanceTimeMilliseconds(10000);
  EXPECT_TRUE(list_.ShouldPush("small"));
  EXPECT_FALSE(list_.IsStreamAllowed("small"));
  EXPECT_FALSE(list_.StartPushByFir("unknown"));

  // A notification without it clears the flag.
  ASSERT_TRUE(list_.OnNotifyPushBySub({"cam"}));
  // The period runs from the notification just above, which turned the flag off, and not from the
  // key-frame request.
  clock_.AdvanceTimeMilliseconds(500);
  EXPECT_FALSE(list_.ShouldPush("small"));
}

}  // namespace
}  // namespace rtcore_qos
