/*
 * Feeds the detector made-up capture and send times and reads back the encode time and usage it
 * reports. RecordingMetrics stores each report, and the fixture turns a frame count, gap and
 * encode time into matching captures and sends on a hand-kept microsecond time. Reports trail the
 * sends: a frame is measured when a send comes about a second after its capture, so the tests send
 * enough frames, or send late enough, to see results.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/overuse_frame_detector.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/rtc_base/field_trial.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

struct Measurement {
  int32_t encode_ms;
  int32_t usage;
};

class RecordingMetrics : public CpuOveruseMetricsObserver {
 public:
  void OnEncodeMeasured(int32_t encode_ms, const CpuOveruseMetrics& metrics) override {
    seen.push_back({encode_ms, metrics.usage_percent});
  }
  std::vector<Measurement> seen;
};

class OveruseFrameDetectorTest : public ::testing::Test {
 protected:
  // Captures `frames` frames `gap_us` apart, each sent `encode_us` after capture.
  void Run(int frames, int64_t gap_us, int32_t encode_us, uint16_t width = 640) {
    for (int i = 0; i < frames; ++i) {
      const uint32_t key = next_key_++;
      detector_.RecordCapture({width, 480, key}, now_us_);
      detector_.RecordSend(key, now_us_ + encode_us, -1);
      now_us_ += gap_us;
    }
  }

  // Declared before the detector, which keeps a pointer to it, so it is destroyed after the
  // detector.
  RecordingMetrics metrics_;
  OveruseFrameDetector detector_{UsageOptions(), &metrics_};
  int64_t now_us_ = 1000000;
  uint32_t next_key_ = 1;
};

TEST_F(OveruseFrameDetectorTest, UsageIsSixtyFourUntilWarmedUp) {
  // The 121 frames span 4 seconds and the last second of them is not measured yet, so about 90
  // measurements arrive, fewer than the 120 of min_usage_samples.
  Run(121, 33333, 10000);
  ASSERT_FALSE(metrics_.seen.empty());
  for (const Measurement& m : metrics_.seen) {
    EXPECT_EQ(64, m.usage);
    EXPECT_EQ(10, m.encode_ms);
  }
  Run(400, 33333, 10000);
  // 10 ms of encoding every 33 ms: the estimate falls towards 30 %.
  EXPECT_LT(metrics_.seen.back().usage, 50);
  EXPECT_GT(metrics_.seen.back().usage, 25);
}

TEST_F(OveruseFrameDetectorTest, CaptureGapOverTimeoutRestarts) {
  const struct {
    int64_t gap_us;
    bool restarts;
  } cases[] = {{1500000, false}, {1501000, true}};
  for (const auto& c : cases) {
    RecordingMetrics metrics;
    OveruseFrameDetector detector(UsageOptions(), &metrics);
    int64_t now = 1000000;
    uint32_t key = 1;
    auto frame = [&](int64_t gap) {
      detector.RecordCapture({640, 480, key}, now);
      detector.RecordSend(key++, now + 10000, -1);
      now += gap;
    };
    for (int i = 0; i < 300; ++i) frame(33333);
    // The last frame has already moved the time on by 33333; taking that off makes the distance
    // between the two captures exactly gap_us.
    now += c.gap_us - 33333;
    // Forty frames are enough for some to be measured after the gap, yet fewer than 120, so a
    // final usage of 64 shows a restart.
    for (int i = 0; i < 40; ++i) frame(33333);
    ASSERT_FALSE(metrics.seen.empty());
    EXPECT_EQ(c.restarts, metrics.seen.back().usage == 64) << c.gap_us;
  }
}

TEST_F(OveruseFrameDetectorTest, NewPictureSizeRestarts) {
  Run(300, 33333, 10000);
  ASSERT_NE(64, metrics_.seen.back().usage);
  Run(60, 33333, 10000, 320);
  EXPECT_EQ(64, metrics_.seen.back().usage);
}

TEST_F(OveruseFrameDetectorTest, UnsentFramesLeaveWithoutMeasurementAndKeysMatchTheOldest) {
  detector_.RecordCapture({640, 480, 7}, 0);
  detector_.RecordCapture({640, 480, 7}, 30000);
  detector_.RecordCapture({640, 480, 8}, 60000);  // never sent
  // Key 7 pairs with the capture at 0, which gives 40 ms; the capture at 30000 would give 10.
  detector_.RecordSend(7, 40000, -1);
  EXPECT_TRUE(metrics_.seen.empty());
  // A second past every capture: only the first capture with key 7 was sent.
  detector_.RecordSend(9, 1060000, -1);
  ASSERT_EQ(1u, metrics_.seen.size());
  EXPECT_EQ(40, metrics_.seen[0].encode_ms);
  // The given encode duration wins over the measured one.
  detector_.RecordCapture({640, 480, 10}, 1070000);
  // Sent a full second after its capture, so this call already measures it. Its times alone would
  // give 1000 ms; the 5000 us passed in make it 5.
  detector_.RecordSend(10, 2070000, 5000);
  ASSERT_EQ(2u, metrics_.seen.size());
  EXPECT_EQ(5, metrics_.seen[1].encode_ms);
}

TEST_F(OveruseFrameDetectorTest, MaxFramerateIsCappedAtThirty) {
  detector_.SetMaxFramerate(60);
  EXPECT_EQ(30, detector_.max_framerate());
  detector_.SetMaxFramerate(5);
  EXPECT_EQ(5, detector_.max_framerate());
}

TEST(OverdoseInjectorTest, TogglesBetweenOveruseAndUnderuse) {
  rtcore::SimulatedClock clock;
  rtcore::trials::SetTrialsTextForTest("RtCore-ForceSimulatedOveruseIntervalMs/1000-2000-3000/");
  RecordingMetrics metrics;
  OveruseFrameDetector detector(UsageOptions(), &metrics, &clock);
  // The detector goes on toggling without the trial text, which is needed only while it is
  // constructed.
  rtcore::trials::SetTrialsTextForTest(nullptr);
  uint32_t key = 1;
  auto usage_after = [&](int64_t ms) {
    clock.AdvanceTimeMilliseconds(ms);
    const int64_t now = clock.NowMicros();
    detector.RecordCapture({640, 480, key}, now);
    detector.RecordSend(key++, now + 1000000, -1);
    return metrics.seen.empty() ? -1 : metrics.seen.back().usage;
  };
  EXPECT_EQ(64, usage_after(0));  // first query starts the normal period
  EXPECT_EQ(64, usage_after(1000));
  // A period ends only when it is exceeded: 1000 ms is still normal, 1001 is overuse. The next
  // period counts from this toggle.
  EXPECT_EQ(250, usage_after(1));
  EXPECT_EQ(250, usage_after(2000));
  EXPECT_EQ(5, usage_after(1));
  EXPECT_EQ(5, usage_after(3000));
  EXPECT_EQ(64, usage_after(1));
}

TEST(OverdoseInjectorTest, BadTrialValuesKeepTheMeasuredUsage) {
  const struct {
    const char* trial;
    const char* line;
  } cases[] = {
      {"RtCore-ForceSimulatedOveruseIntervalMs/1000-0-3000/",
       "Invalid (non-positive) normal/overuse/underuse periods: 1000 / 0 / 3000"},
      {"RtCore-ForceSimulatedOveruseIntervalMs/1000-x/", "Malformed toggling interval: 1000-x"}};
  for (const auto& c : cases) {
    rtc::LogCaptureForTest logs;
    rtcore::trials::SetTrialsTextForTest(c.trial);
    // The null observer is enough because no frame is recorded; the expected line is logged during
    // construction.
    OveruseFrameDetector detector(UsageOptions(), nullptr);
    rtcore::trials::SetTrialsTextForTest(nullptr);
    EXPECT_EQ(1u, logs.Matching(c.line).size()) << c.trial;
  }
}

}  // namespace
}  // namespace rtcore_qos
