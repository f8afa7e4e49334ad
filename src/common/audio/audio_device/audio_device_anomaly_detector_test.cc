/*
 * Feeds the anomaly detector made-up statistics and checks which slot events come out, in which
 * period and how often. Each simulated period adds to running counters and hands over the new and
 * the previous totals, as the audio buffer's log task does. The first group of tests runs on one
 * thread. The thread tests use a slot that can block inside its own callback, to show that
 * connecting and reporting wait for an emission in progress.
 */
#include "common/audio/audio_device/audio_device_anomaly_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/audio/audio_device/audio_device_test_support.h"
#include "common/rtcore/rtc_base/event.h"

namespace rtcore {
namespace {

// Feeds one 5-second period per call with the given record peak and measured rate.
class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detector_.ConnectAudioDeviceAnomalySlot(&slot_);
    detector_.SetRecordingActive(true);
  }
  // slot_ is declared after detector_ and so destroyed first; it has to leave while both still
  // exist.
  void TearDown() override { detector_.DisconnectAudioDeviceAnomalySlot(&slot_); }
  void Period(int16_t peak, float measured_rate, uint32_t nominal = 16000) {
    // Callback and frame counts are running totals, so they build on last_, while the peak belongs
    // to one period and is overwritten. The detector gets the measured rate as its own argument,
    // so it need not agree with the frames added here.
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

TEST_F(DetectorTest, ALastingAnomalyIsRaisedEveryThirdPeriod) {
  struct Case {
    const char* event;
    bool rec_callbacks;
    bool play_callbacks;
    int16_t peak;
  };
  const Case cases[] = {
      {"rec1", true, true, 0}, {"rec0", false, true, 1000}, {"play0", true, false, 1000}};
  for (const Case& c : cases) {
    AudioDeviceAnomalyDetector detector;
    SlotLog slot;
    detector.ConnectAudioDeviceAnomalySlot(&slot);
    detector.SetRecordingActive(true);
    detector.SetPlayoutActive(true);
    AudioDeviceBufferStats last;
    std::vector<int> raised;
    for (int period = 1; period <= 9; ++period) {
      AudioDeviceBufferStats stats = last;
      stats.rec_callbacks += c.rec_callbacks ? 500 : 0;
      stats.play_callbacks += c.play_callbacks ? 500 : 0;
      stats.max_rec_level = c.peak;
      detector.OnStates(stats, last, 16000, 16000, 1, 16000, 16000, 1);
      last = stats;
      if (slot.events.size() > raised.size()) raised.push_back(period);
      // raised grows by at most one entry per period, so two events in the same period fail here.
      ASSERT_EQ(raised.size(), slot.events.size());
    }
    EXPECT_EQ((std::vector<int>{3, 6, 9}), raised) << c.event;
    for (const std::string& event : slot.events) EXPECT_EQ(c.event, event);
    detector.DisconnectAudioDeviceAnomalySlot(&slot);
  }
}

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
  // The rate change in the second period starts the wait over: silence is reported in the second
  // full period at 48000, the fourth overall, and not in the third.
  Period(0, 48000, 48000);
  EXPECT_EQ((std::vector<std::string>{"rec1"}), slot_.events);
  detector_.SetRecordChecksEnabled(false);
  for (int i = 0; i < 6; ++i) Period(0, 48000, 48000);
  EXPECT_EQ(1u, slot_.events.size());
}

TEST_F(DetectorTest, ASlotConnectedTwiceHearsTwiceUntilOneDisconnect) {
  // SetUp has already connected the slot once, so one report is heard twice. After one disconnect
  // the next report adds a single event, 3 in all, and TearDown removes the last connection.
  detector_.ConnectAudioDeviceAnomalySlot(&slot_);
  detector_.ReportAudioDeviceEvent(3, 0, 5);
  EXPECT_EQ(2u, slot_.events.size());
  detector_.DisconnectAudioDeviceAnomalySlot(&slot_);
  detector_.ReportAudioDeviceEvent(3, 0, 5);
  EXPECT_EQ(3u, slot_.events.size());
}

// Device events come from the module thread and the audio threads at once, while the
// monitor connects and disconnects on the module thread.
class GateSlot : public AudioDeviceAnomalySlot {
 public:
  explicit GateSlot(AudioDeviceAnomalyDetector* detector) : detector_(detector) {}
  void onRecordErrorReported(int32_t) override {}
  void onPlayoutErrorReported(int32_t) override {}
  void onAudioDeviceEventReported(uint32_t event, int32_t, uint64_t) override {
    if (in_call.fetch_add(1) != 0) overlapped = true;
    if (event == kHold) {
      entered.Set();
      // True only if the second thread got through its connect, report and disconnect during this
      // call. The 100 ms limit ends the hold when that thread is blocked, which is the expected
      // case.
      released_early = other_done.Wait(100);
    }
    if (event == kLeave) detector_->DisconnectAudioDeviceAnomalySlot(this);
    in_call.fetch_sub(1);
  }

  static constexpr uint32_t kHold = 1, kLeave = 2;
  AudioDeviceAnomalyDetector* const detector_;
  std::atomic<int> in_call{0};
  std::atomic<bool> overlapped{false};
  bool released_early = false;
  rtc::Event entered{false, false};
  rtc::Event other_done{false, false};
};

TEST(DetectorThreadsTest, ConnectAndReportsWaitForTheEmissionInProgress) {
  AudioDeviceAnomalyDetector detector;
  GateSlot gate(&detector);
  SlotLog other;
  detector.ConnectAudioDeviceAnomalySlot(&gate);
  std::thread holder([&] { detector.ReportAudioDeviceEvent(GateSlot::kHold, 0, 0); });
  ASSERT_TRUE(gate.entered.Wait(rtc::Event::kForever));
  std::thread second([&] {
    detector.ConnectAudioDeviceAnomalySlot(&other);
    detector.ReportAudioDeviceEvent(7, 0, 0);
    detector.DisconnectAudioDeviceAnomalySlot(&other);
    gate.other_done.Set();
  });
  holder.join();
  second.join();
  EXPECT_FALSE(gate.released_early);
  EXPECT_FALSE(gate.overlapped);
  // other was connected after the hold event had been emitted, so it hears just the 7.
  EXPECT_EQ((std::vector<std::string>{"ev7:0"}), other.events);
  // A receiver may still leave from inside its own call.
  detector.ReportAudioDeviceEvent(GateSlot::kLeave, 0, 0);
  // The disconnect ran on the thread that was emitting, so whatever serializes emissions must let
  // its own holder in again.
  EXPECT_EQ(0u, gate.sender_count());
}

TEST(DetectorThreadsTest, ReportsSurviveConcurrentConnectAndDisconnect) {
  AudioDeviceAnomalyDetector detector;
  GateSlot steady(&detector);
  detector.ConnectAudioDeviceAnomalySlot(&steady);
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) detector.ReportAudioDeviceEvent(7, 0, 0);
  });
  for (int round = 0; round < 5000; ++round) {
    // passing dies at the end of each round, so an emission still reaching it after the disconnect
    // would call a destroyed object. There are no expectations here: the test fails by crashing or
    // hanging.
    SlotLog passing;
    detector.ConnectAudioDeviceAnomalySlot(&passing);
    detector.DisconnectAudioDeviceAnomalySlot(&passing);
  }
  stop = true;
  reporter.join();
  detector.DisconnectAudioDeviceAnomalySlot(&steady);
}

}  // namespace
}  // namespace rtcore
