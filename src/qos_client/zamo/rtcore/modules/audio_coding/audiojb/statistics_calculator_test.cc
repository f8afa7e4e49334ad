/*
 * Checks jitter buffer statistics against values that can be worked out by hand. The fixture tests
 * feed counts and times into one calculator and then read them through Fill(), which also ends the
 * measuring interval, so the order of feeding and filling matters. The remaining tests use the
 * ratio helper, the stutter measurement and the histogram loggers without the fixture.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"

#include <gtest/gtest.h>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_manager.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_peak_detector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"

namespace rtcore_qos {
namespace {

// Q14 stores 1.0 as 16384. 1/8192 therefore gives 16384 / 8192 = 2, and 150/100 stops at 16384
// instead of going above one.
TEST(StatisticsCalculatorTest, Q14Ratio) {
  struct Case {
    size_t n;
    uint32_t d;
    uint16_t expected;
  } cases[] = {{0, 100, 0}, {100, 100, 16384}, {150, 100, 16384}, {1, 16384, 0}, {1, 8192, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatisticsCalculator::CalculateQ14Ratio(c.n, c.d), c.expected) << c.n << "/" << c.d;
  }
}

class StatisticsFillTest : public ::testing::Test {
 protected:
  // The switch is process-wide, so its value is kept here and put back in the destructor;
  // otherwise one test's setting would leak into the next.
  StatisticsFillTest() : saved_(QivGlobalConfig::qos_config.enable_audio_25k_3red_nack.load()) {}
  ~StatisticsFillTest() override {
    QivGlobalConfig::qos_config.enable_audio_25k_3red_nack.store(saved_);
  }
  NetworkStatistics Fill() {
    NetworkStatistics stats;
    // At 16 kHz, 1600 samples are 100 ms and 320 samples are 20 ms; the buffer size expectations
    // further down rest on these numbers.
    calculator_.FillNetworkStatistics(16000, 1600, 320, 0, manager_, 320, &stats);
    return stats;
  }

  const bool saved_;
  rtcore::SimulatedClock clock_{100000000};
  // Declaration order matters: the detector takes the timer's address and the manager takes both,
  // so each must be constructed after what it points to.
  TickTimer tick_timer_;
  DelayPeakDetector peak_detector_{&tick_timer_};
  DelayManager manager_{50, &peak_detector_, &tick_timer_};
  StatisticsCalculator calculator_;
};

TEST_F(StatisticsFillTest, WaitingTimes) {
  NetworkStatistics stats = Fill();
  // With no waiting times stored, -1 marks the value as absent, which keeps it apart from a real
  // wait of 0 ms.
  EXPECT_EQ(stats.mean_waiting_time_ms, -1);
  EXPECT_EQ(stats.median_waiting_time_ms, -1);
  EXPECT_EQ(stats.min_waiting_time_ms, -1);
  EXPECT_EQ(stats.max_waiting_time_ms, -1);

  for (int w : {10, 40, 20}) calculator_.AddWaitingTime(w);
  stats = Fill();
  // The mean is cut to an integer: (10 + 40 + 20) / 3 = 23. The median is the middle of 10, 20,
  // 40.
  EXPECT_EQ(stats.mean_waiting_time_ms, 23);
  EXPECT_EQ(stats.median_waiting_time_ms, 20);
  EXPECT_EQ(stats.min_waiting_time_ms, 10);
  EXPECT_EQ(stats.max_waiting_time_ms, 40);

  // 101 waiting times: the oldest (1000) is dropped.
  calculator_.AddWaitingTime(1000);
  for (int i = 0; i < 100; ++i) calculator_.AddWaitingTime(5);
  EXPECT_EQ(Fill().max_waiting_time_ms, 5);
}

TEST_F(StatisticsFillTest, RatesAreFractionsOfThePlayedAudio) {
  for (int i = 0; i < 10; ++i) calculator_.AdvanceTime(160, 16000);  // 1600 samples
  calculator_.AddExpandedSpeechSamples(400);
  calculator_.AddExpandedNoiseSamples(400);
  // Noise falls from 400 to 0, not to -600, so both expand rates below count just the 400 speech
  // samples: 400 / 1600 * 16384 = 4096.
  calculator_.CorrectExpandedNoiseSamples(-1000);  // more than stored: 0
  calculator_.AddAcceleratedSamples(1600);
  NetworkStatistics stats = Fill();
  EXPECT_EQ(stats.speech_expand_rate, 4096);
  EXPECT_EQ(stats.expand_rate, 4096);
  EXPECT_EQ(stats.accelerate_rate, 16384);
  EXPECT_EQ(stats.current_buffer_size_ms, 100);
  EXPECT_EQ(stats.preferred_buffer_size_ms, 20 * 4);  // 20 ms packets, target 4 packets
  // A new interval starts.
  EXPECT_EQ(Fill().accelerate_rate, 0);
}

TEST_F(StatisticsFillTest, SummaryOnlyWithTheSwitch) {
  rtc::LogCaptureForTest log;
  QivGlobalConfig::qos_config.enable_audio_25k_3red_nack.store(false);
  Fill();
  clock_.AdvanceTimeMilliseconds(31000);
  Fill();
  EXPECT_EQ(calculator_.report_count(), 0u);
  EXPECT_FALSE(log.Contains("Global audiojb status"));

  // The first fill with the switch on reports at once and the one 30 s later reports again, hence
  // a count of 2.
  QivGlobalConfig::qos_config.enable_audio_25k_3red_nack.store(true);
  Fill();
  clock_.AdvanceTimeMilliseconds(30000);
  Fill();
  EXPECT_EQ(calculator_.report_count(), 2u);
  EXPECT_TRUE(log.Contains("]: Global audiojb status discard:0 accelerate:0"));
  EXPECT_TRUE(log.Contains(" ref:2"));
  EXPECT_TRUE(log.Contains("]: Local audiojb status discard:0"));
}

TEST(StatisticsCalculatorTest, StutterMeasuresDecodeGaps) {
  StatisticsCalculator::Stutter stutter;
  int32_t count = 0;
  int64_t total = 0;
  // 250 ms apart, consecutive packets of 20 ms at 16 kHz: recorded.
  stutter.Update(1000, 1, 320, 16000, 1);
  // The total of 250 checked below shows that this gap counts in full, without taking off the
  // packet's own 20 ms.
  stutter.Update(1250, 2, 640, 16000, 1);
  // Same gap over a 200 ms timestamp jump: 70 ms left, not recorded.
  stutter.Update(1500, 3, 640 + 3200, 16000, 1);
  // A gap after comfort noise is not measured.
  stutter.Update(1520, 4, 640 + 3520, 16000, 2);
  // This gap is 1000 ms, so a missing comfort noise rule would show up in both the count and the
  // total.
  stutter.Update(2520, 5, 640 + 3840, 16000, 1);
  stutter.Take(&count, &total);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(total, 250);
}

TEST(StatisticsCalculatorTest, PeriodicLoggersReportEveryMinuteOfAudio) {
  rtcore::histograms::ScopedHistogramRecorderForTest recorder;
  {
    StatisticsCalculator calculator;
    calculator.AddWaitingTime(30);
    // 480 samples at 48 kHz are 10 ms, so 6000 calls make exactly one minute and trigger one
    // report. The inner scope then destroys the calculator while the recorder is still alive to
    // catch the final sample, which is 0 because no waiting time followed the first report.
    for (int i = 0; i < 6000; ++i) calculator.AdvanceTime(480, 48000);
    EXPECT_EQ(recorder.Samples("RtCore.Audio.AverageExcessBufferDelayMs"), std::vector<int>{30});
    EXPECT_EQ(recorder.Samples("RtCore.Audio.DelayedPacketOutageEventsPerMinute"),
              std::vector<int>{0});
    for (int i = 0; i < 100; ++i) calculator.AdvanceTime(441, 44100);  // exactly 10 ms each
  }
  // Once more at destruction; the 1 s since the last report did not report.
  EXPECT_EQ(recorder.Samples("RtCore.Audio.AverageExcessBufferDelayMs"), (std::vector<int>{30, 0}));
}

}  // namespace
}  // namespace rtcore_qos
