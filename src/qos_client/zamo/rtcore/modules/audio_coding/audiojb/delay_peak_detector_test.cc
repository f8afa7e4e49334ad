#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_peak_detector.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

constexpr int kPacketMs = 20;
constexpr int kTarget = 1;  // a peak is any inter-arrival time above 4 packets
constexpr int kNoPeak = 1;

// Sets the detector's switches for one test and restores them afterwards.
class DelayPeakDetectorTest : public ::testing::Test {
 protected:
  DelayPeakDetectorTest() {
    QosConfig& c = QivGlobalConfig::qos_config;
    saved_ = {c.enable_audio_delay_peak_opt.load(), c.enable_audio_delay_peak_max_height_opt.load(),
              c.audio_jitter_peak_effective_period.load(),
              c.audio_jitter_peak_more_effective_period.load(),
              c.audio_delay_peak_large_height_active_period.load()};
    Configure(false, false, 2, 5, 2);
  }
  ~DelayPeakDetectorTest() override {
    Configure(saved_.peak, saved_.max_height, saved_.effective, saved_.more, saved_.active);
  }

  static void Configure(bool peak, bool max_height, int effective, int more, int active) {
    QosConfig& c = QivGlobalConfig::qos_config;
    c.enable_audio_delay_peak_opt.store(peak);
    c.enable_audio_delay_peak_max_height_opt.store(max_height);
    c.audio_jitter_peak_effective_period.store(effective);
    c.audio_jitter_peak_more_effective_period.store(more);
    c.audio_delay_peak_large_height_active_period.store(active);
  }

  std::unique_ptr<DelayPeakDetector> Make() {
    auto detector = std::make_unique<DelayPeakDetector>(&tick_timer_);
    detector->SetPacketAudioLength(kPacketMs);
    return detector;
  }

  // Moves the clock and the 10 ms tick timer together.
  void Advance(int ms) {
    clock_.AdvanceTimeMilliseconds(ms);
    for (int i = 0; i < ms / 10; ++i) tick_timer_.Increment();
  }

  struct Saved {
    bool peak, max_height;
    int effective, more, active;
  } saved_{};
  rtcore::SimulatedClock clock_{100000000};
  TickTimer tick_timer_;
};

TEST_F(DelayPeakDetectorTest, ThresholdIsThreePacketsAt20Ms) {
  Configure(true, false, 2, 5, 2);  // peak mode records a first peak at once
  // Target 10: 13 packets is neither above 20 nor above 10 + 3; 14 is.
  EXPECT_FALSE(Make()->Update(13, 10));
  EXPECT_TRUE(Make()->Update(14, 10));
  // A length of 0 is ignored: the 20 ms threshold stays.
  auto detector = Make();
  detector->SetPacketAudioLength(0);
  EXPECT_FALSE(detector->Update(13, 10));
}

TEST_F(DelayPeakDetectorTest, NormalModeFindsAPeakWithTheSecondRecord) {
  auto detector = Make();
  EXPECT_FALSE(detector->Update(10, kTarget));  // starts the stopwatch only
  EXPECT_EQ(detector->MaxPeakHeight(), -1);
  Advance(2000);
  EXPECT_FALSE(detector->Update(10, kTarget));
  EXPECT_EQ(detector->MaxPeakPeriod(), 2000u);
  Advance(1500);
  EXPECT_TRUE(detector->Update(12, kTarget));
  EXPECT_EQ(detector->MaxPeakHeight(), 12);
  // Stays found while within twice the longest period.
  Advance(4000);
  EXPECT_TRUE(detector->Update(kNoPeak, kTarget));
  Advance(10);
  EXPECT_FALSE(detector->Update(kNoPeak, kTarget));
}

TEST_F(DelayPeakDetectorTest, PeakModeCountsASinglePeakAtOnce) {
  Configure(true, false, 2, 5, 2);
  auto detector = Make();
  EXPECT_TRUE(detector->Update(15, kTarget));  // 300 ms: at most 400 ms keeps it 25 s
  EXPECT_EQ(detector->MaxPeakPeriod(), 0u);
  EXPECT_EQ(detector->MaxEffectivePeriod(), 25000u);
  Advance(25000);
  EXPECT_TRUE(detector->Update(kNoPeak, kTarget));
  Advance(10);
  EXPECT_FALSE(detector->Update(kNoPeak, kTarget));
}

TEST_F(DelayPeakDetectorTest, PeakModeMergesPeaksWithinASecond) {
  Configure(true, false, 2, 5, 2);
  auto detector = Make();
  detector->Update(5, kTarget);
  Advance(500);
  detector->Update(8, kTarget);  // taller: replaces the first, periods added
  EXPECT_EQ(detector->MaxPeakPeriod(), 500u);
  EXPECT_EQ(detector->RawMaxPeakHeight(), 8);
  Advance(300);
  detector->Update(6, kTarget);  // lower: ignored, the stopwatch keeps running
  EXPECT_EQ(detector->RawMaxPeakHeight(), 8);
  Advance(400);  // more than a second after the last record: a new one, 700 ms after it
  detector->Update(6, kTarget);
  EXPECT_EQ(detector->MaxPeakPeriod(), 700u);
}

TEST_F(DelayPeakDetectorTest, LongIntervalsRestartOrReset) {
  struct Case {
    bool peak_mode;
    int interval_ms;
    bool resets;
  } cases[] = {
      {false, 15000, false}, {false, 25000, true}, {true, 25000, false}, {true, 27000, true}};
  for (const Case& c : cases) {
    Configure(c.peak_mode, false, 2, 5, 2);
    auto detector = Make();
    rtc::LogCaptureForTest log;
    detector->Update(10, kTarget);
    Advance(c.interval_ms);
    detector->Update(10, kTarget);
    EXPECT_EQ(log.Contains("Reset: Audio Delay trace Reset"), c.resets) << c.interval_ms;
    // Restarted: the next peak is recorded 2 s later; reset: it only starts the stopwatch.
    Advance(2000);
    detector->Update(10, kTarget);
    EXPECT_EQ(detector->MaxPeakPeriod(), c.resets ? 0u : 2000u) << c.interval_ms;
  }
}

TEST_F(DelayPeakDetectorTest, MaximumHeightModeCapsOldLargePeaks) {
  Configure(true, true, 2, 5, 2);
  auto detector = Make();
  detector->Update(40, kTarget);  // 800 ms: starts the stopwatch, not recorded
  Advance(2000);
  detector->Update(40, kTarget);  // recorded: period 2000
  EXPECT_EQ(detector->MaxPeakHeight(), 40);
  Advance(3990);
  EXPECT_EQ(detector->MaxPeakHeight(), 40);
  Advance(10);
  EXPECT_EQ(detector->MaxPeakHeight(), 30);  // 600 ms of 20 ms packets
}

TEST_F(DelayPeakDetectorTest, ConfiguredPeriodsAreCheckedTogether) {
  struct Case {
    int effective, more, active;
    const char* expected;
  } cases[] = {
      {3, 6, 1,
       "period_=15000 peak_detection_more_effective_period_=30000 "
       "peak_detection_large_height_active_period_=5000"},
      {2, 5, 2,
       "period_=10000 peak_detection_more_effective_period_=25000 "
       "peak_detection_large_height_active_period_=10000"},
      // Effective below active: refused, the defaults stay.
      {1, 5, 2,
       "period_=10000 peak_detection_more_effective_period_=25000 "
       "peak_detection_large_height_active_period_=10000"},
      // Too large for milliseconds in an int: refused rather than wrapped.
      {2, INT_MAX, 2,
       "period_=10000 peak_detection_more_effective_period_=25000 "
       "peak_detection_large_height_active_period_=10000"},
  };
  for (const Case& c : cases) {
    Configure(false, false, c.effective, c.more, c.active);
    rtc::LogCaptureForTest log;
    DelayPeakDetector detector(&tick_timer_);
    EXPECT_TRUE(log.Contains(std::string("DelayPeakDetector:  Audio Delay Peak "
                                         "enable_audio_delay_peak_opt_=0 "
                                         "enable_audio_delay_peak_max_height_=0 "
                                         "peak_detection_effective_") +
                             c.expected))
        << log.Text();
  }
}

}  // namespace
}  // namespace rtcore_qos
