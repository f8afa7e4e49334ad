/*
 * Checks the text of log lines, the level filter and the clock functions. The logger tests install
 * a NetsdkLogCaptureForTest first, log, then compare the recorded lines; its destructor undoes
 * their changes to the shared logger. The clock test replaces the tick counter with a fake one.
 */
#include "netsdk/common/netsdk_logger.h"

#include <gtest/gtest.h>

#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

TEST(NetsdkLoggerTest, PrefixWithoutTimeOrTag) {
  NetsdkLogCaptureForTest capture;
  // Calls NetsdkLog directly, since the macro would fill in the real line and function. A null tag
  // and an empty one both leave out the tag brackets.
  NetsdkLog("/a/b/rtp.cc", 121, "ParseHeader", kNetsdkLogDebug, nullptr, "x=%d", 5);
  NetsdkLog("/a/b/rtp.cc", 121, "ParseHeader", kNetsdkLogError, "", "empty tag");
  NetsdkLog("rtp.cc", 7, "F", kNetsdkLogWarn, "trace1", "tagged");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[DEBUG]<NETSDK>[rtp.cc->ParseHeader:121] x=5");
  EXPECT_EQ(lines[1], "[ERROR]<NETSDK>[rtp.cc->ParseHeader:121] empty tag");
  EXPECT_EQ(lines[2], "[WARN]<NETSDK>[trace1][rtp.cc->F:7] tagged");
}

TEST(NetsdkLoggerTest, TimeStampLeadsTheLine) {
  NetsdkLogCaptureForTest capture(kNetsdkLogDebug, /*enable_time=*/true);
  NetsdkLog("f.cc", 1, "G", kNetsdkLogInfo, "t", "m");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // "[YYYY-MM-DD hh:mm:ss.mmm][INFO]<NETSDK>[t][f.cc->G:1] m"
  ASSERT_GT(lines[0].size(), 25u);
  // The time itself is unknown, so only its layout is tested: '[' at 0, the first '-' at 5, '.' at
  // 20 and the closing bracket at 24.
  EXPECT_EQ(lines[0][0], '[');
  EXPECT_EQ(lines[0][5], '-');
  EXPECT_EQ(lines[0][20], '.');
  EXPECT_EQ(lines[0].substr(24), "][INFO]<NETSDK>[t][f.cc->G:1] m");
}

TEST(NetsdkLoggerTest, MinimumLevelFiltersAndInvalidLevelsKeepIt) {
  NetsdkLogCaptureForTest capture(kNetsdkLogInfo);
  NetsdkLogger& logger = NetsdkLogger::Instance();
  EXPECT_FALSE(logger.ShouldLog(kNetsdkLogDebug));
  EXPECT_TRUE(logger.ShouldLog(kNetsdkLogError));
  EXPECT_FALSE(logger.ShouldLog(5));
  NETSDK_LOG("a.cc", kNetsdkLogDebug, nullptr, "hidden");
  NETSDK_LOG("a.cc", kNetsdkLogError, nullptr, "shown");
  EXPECT_FALSE(capture.Contains("hidden"));
  EXPECT_TRUE(capture.Contains("shown"));

  void* user = nullptr;
  NetsdkLogCallback callback = nullptr;
  int min_level = 0;
  bool time = true;
  // Fetches the capture's own user data and callback, so the calls below change nothing but the
  // level.
  logger.GetLogParam(&user, &callback, &min_level, &time);
  // 7 is outside -1 to 4, so the minimum stays at INFO and DEBUG is still refused.
  logger.SetLogParam(user, callback, 7, time);
  EXPECT_FALSE(logger.ShouldLog(kNetsdkLogDebug));
  logger.SetLogParam(user, callback, kNetsdkLogOff, time);
  for (int level = 0; level <= kNetsdkLogError; ++level) EXPECT_FALSE(logger.ShouldLog(level));
}

TEST(NetsdkClockTest, FollowsTheFakeTickCounter) {
  platform::ScopedFakeMonotonicClock clock(5000000000ull);
  EXPECT_EQ(QivnetNowMillis(), 5000);
  clock.AdvanceMillis(15);
  EXPECT_EQ(QivnetNowMillis(), 5015);
  // One nanosecond short of a full millisecond, so the millisecond clock must not move.
  clock.AdvanceTicks(999999);
  EXPECT_EQ(QivnetNowMillis(), 5015);
  EXPECT_EQ(QivnetNowNanos(), 5015999999);
}

}  // namespace
}  // namespace qivnet
