/*
 * Checks the rate limiter at hand-picked times, then the whole forwarding path down to a captured
 * log. Time comes in as an argument or from a simulated clock, so windows close without waiting.
 */
#include "common/rtcore/rtc_base/log_forwarding.h"

#include <gtest/gtest.h>

#include <string>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtc {
namespace {

TEST(LogRateLimiterTest, BurstPerSourceAndWindowThenTheCountHeldBack) {
  LogRateLimiter limiter(1000, 2);
  uint32_t held = 99;
  struct Step {
    const char* source;
    int64_t now_ms;
    bool passes;
    uint32_t held_back;  // when it passes
  };
  // With a burst of 2, "a" is held at 20 and 999, so its line at 1000 opens a window and reports
  // 2. The one at 500 lies before that window's start, yet passes and reports the line held at
  // 1002.
  const Step kSteps[] = {
      {"a", 0, true, 0},      {"a", 10, true, 0},     {"a", 20, false, 0},
      {"a", 999, false, 0},   {"b", 999, true, 0},    {"a", 1000, true, 2},
      {"a", 1001, true, 0},   {"a", 1002, false, 0},  {"a", 500, true, 1},  // clock stepped back
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.source) + " at " + std::to_string(s.now_ms));
    EXPECT_EQ(s.passes, limiter.Allow(s.source, s.now_ms, &held));
    if (s.passes) {
      EXPECT_EQ(s.held_back, held);
    }
  }
}

TEST(ForwardLogLineTest, ReachesTheSinksRateLimitedWithoutItsNewline) {
  rtcore::SimulatedClock clock(5000000);
  ResetLogForwardingForTest();
  LogCaptureForTest log;
  // All 100 lines fall at one instant: 5 pass and 95 are held until the clock moves a full window
  // on.
  for (int i = 0; i < 100; ++i) ForwardLogLine(kLogInfo, "agc.cc:663", "noise was limited\n");
  ForwardLogLine(kLogWarning, "other.cc:1", "[Mod]: (other: 1) once\n");
  clock.AdvanceTimeMilliseconds(1000);
  ForwardLogLine(kLogInfo, "agc.cc:663", "noise was limited\n");
  EXPECT_EQ(LogRateLimiter::kDefaultBurst + 1, static_cast<uint32_t>(log.Count("noise")));
  EXPECT_EQ(1, log.Count("noise was limited (95 similar lines held back)\n"));
  EXPECT_EQ(1, log.Count("[Mod]: (other: 1) once\n"));
  EXPECT_EQ(0, log.Count("\n\n"));
}

}  // namespace
}  // namespace rtc
