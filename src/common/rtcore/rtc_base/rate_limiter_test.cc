#include "common/rtcore/rtc_base/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {
namespace {

class FakeClock {
 public:
  int64_t NowMillis() const { return now_ms_; }

  int64_t now_ms_ = 5000;
};

class LineCollector : public rtc::LogSink {
 public:
  void OnLogLine(const std::string& line) override { lines += line; }
  std::string lines;
};

TEST(RateLimiterTest, AllowsUntilTheMaximum) {
  FakeClock clock;
  RateLimiter limiter(&clock, 1000);
  limiter.SetMaxRate(100000);
  // Before a rate exists everything passes (and is counted).
  EXPECT_TRUE(limiter.TryUseRate(1000));
  clock.now_ms_ += 999;
  EXPECT_TRUE(limiter.TryUseRate(11000));  // 8000 + 88000 bps

  LineCollector log;
  rtc::LogLine::RegisterSink(&log, rtc::kLogVerbose);
  EXPECT_FALSE(limiter.TryUseRate(1000));  // 96000 + 8000 > 100000
  rtc::LogLine::UnregisterSink(&log);
  EXPECT_NE(log.lines.find("RateLimiter::TryUseRate  current_rate 96000 bitrate_addition_bps 8000 "
                           "max_rate_bps 100000 windows_size_ms 1000"),
            std::string::npos)
      << log.lines;
  EXPECT_TRUE(limiter.TryUseRate(500));  // exactly 100000
  EXPECT_FALSE(limiter.TryUseRate(1));
}

// In the first window the limit is still the maximum over the whole window: resends sent
// together at a push's start must not count as a burst over the time since the first of them.
TEST(RateLimiterTest, TheFirstWindowAllowsWhatAFullOneDoes) {
  FakeClock clock;
  RateLimiter limiter(&clock, 500);
  limiter.SetMaxRate(300000);  // 18750 bytes per 500 ms
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(limiter.TryUseRate(1200)) << i;
    clock.now_ms_ += 1;
  }
  clock.now_ms_ += 100;
  int allowed = 0;
  while (limiter.TryUseRate(1200)) ++allowed;
  EXPECT_EQ(9, allowed);  // 15 x 1200 = 18000 bytes; a 16th would pass 18750
}

TEST(RateLimiterTest, WindowSizeIsChecked) {
  FakeClock clock;
  RateLimiter limiter(&clock, 500);
  EXPECT_FALSE(limiter.SetWindowSize(0));
  EXPECT_FALSE(limiter.SetWindowSize(501));
  EXPECT_TRUE(limiter.SetWindowSize(250));
}

// A refused window must not replace the one in use: a window of 0 would divide by zero at
// the next packet, and any other refused value would scale packets against the wrong window.
TEST(RateLimiterTest, RefusedWindowKeepsTheOneInUse) {
  FakeClock clock;
  RateLimiter limiter(&clock, 1000);
  limiter.SetMaxRate(100000);
  EXPECT_TRUE(limiter.TryUseRate(1000));
  clock.now_ms_ += 999;
  EXPECT_TRUE(limiter.TryUseRate(11000));  // 96000 bps over the 1000 ms window
  EXPECT_FALSE(limiter.SetWindowSize(2000));
  EXPECT_FALSE(limiter.TryUseRate(600));  // 4800 bps more over 1000 ms (2400 over 2000 ms)
  EXPECT_FALSE(limiter.SetWindowSize(0));
  EXPECT_TRUE(limiter.TryUseRate(500));  // 4000 bps more: exactly the maximum
  EXPECT_FALSE(limiter.TryUseRate(1));
}

TEST(RateLimiterTest, UnsetMaximumAllowsEverything) {
  FakeClock clock;
  RateLimiter limiter(&clock, 1000);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limiter.TryUseRate(1 << 20));
    clock.now_ms_ += 10;
  }
}

}  // namespace
}  // namespace rtcore
