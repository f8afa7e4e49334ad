/*
 * Checks the time helpers, the system clock, the NTP conversion, the duration counter and the
 * timestamp aligner. A fake monotonic clock and a fixed wall clock make results exact; the test of
 * the real wall clock uses bounds instead. Log lines are read back through a capture object
 * created before the calls that log.
 */
#include "common/rtcore/rtc_base/time_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/time_cost_counter.h"
#include "common/rtcore/rtc_base/timestamp_aligner.h"
#include "platform/system/monotonic_clock.h"

namespace rtc {
namespace {

TEST(TimeUtilsTest, MonotonicUnitsFollowTheHostTicks) {
  // The digits below a microsecond show that the remainder is dropped: rounding would give 5123457
  // µs, not 5123456.
  platform::ScopedFakeMonotonicClock fake(5123456789ull);
  EXPECT_EQ(HostTickNanos(), 5123456789u);
  EXPECT_EQ(HostTickMillis(), 5123u);
  EXPECT_EQ(MonotonicNanos(), 5123456789);
  EXPECT_EQ(MonotonicMicros(), 5123456);
  EXPECT_EQ(MonotonicMillis(), 5123);
  EXPECT_EQ(MillisFromNow(77), 5200);
  fake.AdvanceMillis(10);
  EXPECT_EQ(ElapsedBetween(5123, MonotonicMillis()), 10);
  EXPECT_EQ(rtcore::Clock::SystemClock()->NowMillis(), 5133);
  EXPECT_EQ(rtcore::Clock::SystemClock()->NowMicros(), 5133456);
}

TEST(TimeUtilsTest, WallClockIsEpochMicroseconds) {
  const int64_t now = WallClockMicros();
  // A value in seconds or milliseconds would be far below this bound, so the unit is checked too.
  EXPECT_GT(now, int64_t{1600000000} * kNumMicrosecsPerSec);
  const timeval tv = rtcore::Clock::SystemClock()->NowTimeval();
  EXPECT_LE(now / kNumMicrosecsPerSec, tv.tv_sec);
  EXPECT_EQ(rtcore::Clock::SystemClock(), rtcore::Clock::SystemClock());
}

// Real-time clock whose wall time is set by the test, so that the inherited NTP results can be
// compared with exact numbers.
class FixedWallClock : public rtcore::UnixRealTimeClock {
 public:
  explicit FixedWallClock(timeval tv) : tv_(tv) {}
  timeval NowTimeval() const override { return tv_; }

 private:
  timeval tv_;
};

TEST(ClockTest, NtpOfTheWallClock) {
  // 2208988800 is the number of seconds from 1900, the NTP epoch, to 1970. Fractions count 1/2^32
  // s, so 500000 µs give 2147483648. For 999999 µs the fraction is cut to 4294963001, while the
  // milliseconds round up to the next whole second.
  struct Case {
    timeval wall;
    uint32_t seconds;
    uint32_t fractions;
    int64_t ntp_ms;
  } cases[] = {
      {{0, 500000}, 2208988800u, 2147483648u, 2208988800500},
      {{0, 0}, 2208988800u, 0u, 2208988800000},
      {{1, 999999}, 2208988801u, 4294963001u, 2208988802000},
      {{0, 1500000}, 2208988801u, 2147483648u, 2208988801500},  // a whole second in µs
  };
  for (const Case& c : cases) {
    FixedWallClock clock(c.wall);
    const rtcore::NtpTime ntp = clock.NowNtp();
    EXPECT_EQ(ntp.seconds(), c.seconds) << c.wall.tv_usec;
    EXPECT_EQ(ntp.fractions(), c.fractions) << c.wall.tv_usec;
    EXPECT_EQ(clock.NowNtpMillis(), c.ntp_ms) << c.wall.tv_usec;
  }
  EXPECT_EQ(rtcore::NtpTime(2208988800u, 2147483648u).ToMs(), 2208988800500);
}

TEST(TimeCostCounterTest, ReportsEveryTenSecondsAndStartsTheNextWindow) {
  LogCaptureForTest sink;
  TimeCostCounter counter;
  counter.SetName("aac_enc");
  counter.Add(0, 5);
  counter.Add(3, 9);
  EXPECT_TRUE(sink.lines().empty());
  // Durations 5, 6 and 4 give sum 15 and average 5. The window runs from the first start, 0, to
  // this end, 10004.
  counter.Add(10000, 10004);
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_NE(sink.lines()[0].find("aac_enc du:10004 cnt:3 sum:15 avg:5 max:6 min:4\n"),
            std::string::npos)
      << sink.lines()[0];
  // The next window opened at 10004 with fresh numbers.
  counter.Add(15000, 15010);
  // Ends 9999 ms after 10004, one short of the interval, so nothing is logged yet.
  counter.Add(20002, 20003);
  EXPECT_EQ(sink.lines().size(), 1u);
  // Now 10001 ms have passed; 10 + 1 + 2 = 13, and 13 / 3 is cut to 4.
  counter.Add(20003, 20005);
  ASSERT_EQ(sink.lines().size(), 2u);
  EXPECT_NE(sink.lines()[1].find("aac_enc du:10001 cnt:3 sum:13 avg:4 max:10 min:1\n"),
            std::string::npos)
      << sink.lines()[1];
}

TEST(TimestampAlignerTest, FirstFrameLandsOnItsArrivalTime) {
  TimestampAligner aligner;
  EXPECT_EQ(aligner.Translate(1000, 51000), 51000);
  // Same clock offset, 33 ms later: the averaged offset carries the capture time over.
  EXPECT_EQ(aligner.Translate(34000, 84000), 84000);
  // Arriving 2 ms late keeps the capture spacing (the average moves by 1/3 of the jitter).
  EXPECT_EQ(aligner.Translate(67000, 119000), 117000 + 2000 / 3);
}

TEST(TimestampAlignerTest, JumpOfTheOffsetResetsTheAverage) {
  LogCaptureForTest sink;
  TimestampAligner aligner;
  aligner.Translate(1000, 51000);
  aligner.Translate(34000, 84000);
  // The offset goes from 50000 to 517000 - 67000 = 450000. That jump of 400000 µs exceeds the
  // 300000 limit, so the frame gets its arrival time.
  EXPECT_EQ(aligner.Translate(34000 + 33000, 84000 + 33000 + 400000), 84000 + 433000);
  bool logged = false;
  for (const std::string& line : sink.lines()) {
    logged |= line.find(
                  "Resetting timestamp translation after averaging 2 frames. Old "
                  "offset: 50000, new offset: 450000") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(TimestampAlignerTest, KeepsResultsOneMillisecondApartUnlessPastArrival) {
  LogCaptureForTest sink;
  TimestampAligner aligner;
  // The averaged offset goes 100000, 100750, 101000 over the three calls (1500 / 2, then 750 / 3),
  // so the second and third results come from the clipping rules.
  EXPECT_EQ(aligner.Translate(0, 100000), 100000);
  // Same capture time arriving 1.5 ms later: pushed to 1 ms after the last result.
  EXPECT_EQ(aligner.Translate(0, 101500), 101000);
  // Arriving 0.5 ms after the last result: cannot be 1 ms apart without passing arrival.
  EXPECT_EQ(aligner.Translate(0, 101500), 101500);
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_NE(sink.lines().back().find("too short translated timestamp interval: system time (us) "
                                     "= 101500, interval (us) = 500"),
            std::string::npos)
      << sink.lines().back();
}

}  // namespace
}  // namespace rtc
