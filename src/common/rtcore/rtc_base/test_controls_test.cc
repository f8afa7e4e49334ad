// The test controls of the real-time foundation: the simulated clock, the field-trial text
// and the histogram recorder.
#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/field_trial.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore {
namespace {

TEST(SimulatedClockTest, MovesOnlyWhenAdvancedAndDrivesTheProcessClock) {
  SimulatedClock clock(5000000);
  EXPECT_EQ(clock.NowMicros(), 5000000);
  EXPECT_EQ(rtc::MonotonicMillis(), 5000);
  EXPECT_EQ(Clock::SystemClock()->NowMillis(), 5000);

  clock.AdvanceTimeMilliseconds(1500);
  clock.AdvanceTimeMicroseconds(250);
  EXPECT_EQ(clock.NowMillis(), 6500);
  EXPECT_EQ(clock.NowMicros(), 6500250);
  EXPECT_EQ(rtc::MonotonicMillis(), 6500);
  EXPECT_EQ(rtc::MonotonicMicros(), 6500250);
  EXPECT_EQ(Clock::SystemClock()->NowMillis(), 6500);
}

TEST(SimulatedClockTest, NtpAndTimevalFollowItsTime) {
  SimulatedClock clock(2500000);  // 2.5 s after 1970
  const timeval tv = clock.NowTimeval();
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  const NtpTime ntp = clock.NowNtp();
  EXPECT_EQ(ntp.seconds(), kNtpJan1970 + 2);
  EXPECT_EQ(ntp.fractions(), 0x80000000u);
  EXPECT_EQ(clock.NowNtpMillis(), (int64_t{kNtpJan1970} + 2) * 1000 + 500);
}

TEST(FieldTrialTest, InstalledTextAnswersLookupsUntilRemoved) {
  EXPECT_EQ(trials::Lookup("RtCore-Feature"), "");
  trials::SetTrialsTextForTest("RtCore-Other/Disabled/RtCore-Feature/Enabled-50/");
  EXPECT_EQ(trials::Lookup("RtCore-Feature"), "Enabled-50");
  EXPECT_EQ(trials::Lookup("RtCore-Other"), "Disabled");
  EXPECT_EQ(trials::Lookup("RtCore-Feat"), "");
  trials::SetTrialsTextForTest(nullptr);
  EXPECT_EQ(trials::Lookup("RtCore-Feature"), "");
}

TEST(HistogramTest, RecorderKeepsSamplesPerNameWhileItLives) {
  {
    histograms::ScopedHistogramRecorderForTest recorder;
    histograms::Histogram* counts = histograms::GetCounts("RtCore.Delay", 1, 100, 50);
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(histograms::GetCounts("RtCore.Delay", 1, 100, 50), counts);
    histograms::Add(counts, 7);
    histograms::Add(counts, 9);
    histograms::Add(histograms::GetEnumeration("RtCore.Kind", 4), 2);
    EXPECT_EQ(recorder.Samples("RtCore.Delay"), (std::vector<int>{7, 9}));
    EXPECT_EQ(recorder.Samples("RtCore.Kind"), (std::vector<int>{2}));
    EXPECT_TRUE(recorder.Samples("RtCore.Never").empty());
  }
  EXPECT_EQ(histograms::GetCounts("RtCore.Delay", 1, 100, 50), nullptr);
  // A new recorder starts empty.
  histograms::ScopedHistogramRecorderForTest recorder;
  EXPECT_TRUE(recorder.Samples("RtCore.Delay").empty());
}

}  // namespace
}  // namespace rtcore
