#include "common/audio/audio_device/audio_device_anomaly_detector.h"

#include <gtest/gtest.h>

#include "common/audio/audio_device/audio_device_test_support.h"

namespace rtcore {
namespace {

// Feeds one 5-second period per call with the given record peak and measured rate.
class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detector_.ConnectAudioDeviceAnomalySlot(&slot_);
    detector_.SetRecordingActive(true);
  }
  void TearDown() override { detector_.DisconnectAudioDeviceAnomalySlot(&slot_); }
  void Period(int16_t peak, float measured_rate, uint32_t nominal = 16000) {
    AudioDeviceBufferStats stats = last_;
    stats.rec_callbacks += 500;
    stats.rec_frames += 80000;
    stats.max_rec_level = peak;
    detector_.OnStates(stats, last_, nominal, 0, 1, measured_rate, 0, 0);
    last_ = stats;
  }

  AudioDeviceAnomalyDetector detector_;
  SlotLog slot_;
  AudioDeviceBufferStats last_;
};

TEST_F(DetectorTest, RateToleranceAndMismatchCode) {
  for (int i = 0; i < 4; ++i) Period(1000, 15900);
  EXPECT_TRUE(slot_.events.empty());
  Period(1000, 14000);
  Period(1000, 14000);
  EXPECT_EQ((std::vector<std::string>{"rec3"}), slot_.events);
}

TEST_F(DetectorTest, LowLevelCountSurvivesALoudPeriod) {
  Period(10, 16000);    // arms
  Period(10, 16000);    // low 5
  Period(1000, 16000);  // keeps 5
  Period(10, 16000);    // low 10
  EXPECT_EQ((std::vector<std::string>{"rec2"}), slot_.events);
}

TEST_F(DetectorTest, RateChangeDelaysAndVirtualRecordingSilences) {
  Period(0, 16000);
  Period(0, 16000, 48000);  // new rate: disarmed again
  Period(0, 48000, 48000);
  EXPECT_TRUE(slot_.events.empty());
  Period(0, 48000, 48000);
  EXPECT_EQ((std::vector<std::string>{"rec1"}), slot_.events);
  detector_.SetRecordChecksEnabled(false);
  for (int i = 0; i < 6; ++i) Period(0, 48000, 48000);
  EXPECT_EQ(1u, slot_.events.size());
}

TEST_F(DetectorTest, ASlotConnectedTwiceHearsTwiceUntilOneDisconnect) {
  detector_.ConnectAudioDeviceAnomalySlot(&slot_);
  detector_.ReportAudioDeviceEvent(3, 0, 5);
  EXPECT_EQ(2u, slot_.events.size());
  detector_.DisconnectAudioDeviceAnomalySlot(&slot_);
  detector_.ReportAudioDeviceEvent(3, 0, 5);
  EXPECT_EQ(3u, slot_.events.size());
}

}  // namespace
}  // namespace rtcore
