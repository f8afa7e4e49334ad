#include "common/audio/audio_device/audio_device_monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "common/audio/audio_device/audio_device_module_impl.h"
#include "common/rtcore/rtc_base/property_database.h"

namespace rtcore {
namespace {

// Thread-safe: events reach it from several threads.
struct MessageLog : AudioDeviceListenerInterface {
  void OnCollectAudioDeviceEvent(const AudioDeviceEventMessage& m) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(m);
  }
  void OnAudioDeviceInterrupted(bool i) override {
    std::lock_guard<std::mutex> lock(mutex);
    interrupted.push_back(i);
  }
  void OnAudioDeviceChangedEvent(int32_t) override {}
  void OnAudioDeviceResetEvent() override {}
  void OnAudioSourceChangedEvent() override {}
  void OnReservedDeviceEvent1(int32_t) override {}
  void OnReservedDeviceEvent2(int32_t) override {}
  void OnIOSAudioRouteChangeEvent(int32_t) override {}
  std::mutex mutex;
  std::vector<AudioDeviceEventMessage> messages;
  std::vector<bool> interrupted;
};

class AudioDeviceMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& db = rtc::PropertyDatabase::Instance();
    db.SetInt(true, rtc::kPropMicErrorCode, 0);
    db.SetInt(true, rtc::kPropSpeakerErrorCode, 0);
    db.SetString(true, rtc::kPropSpeakerPortName, "Speaker");
    monitor_.SetListener(&log_);
  }
  void TearDown() override {
    rtc::PropertyDatabase::Instance().SetInt(true, rtc::kPropMicErrorCode, 0);
  }

  AudioDeviceMonitor monitor_{nullptr};
  MessageLog log_;
};

TEST_F(AudioDeviceMonitorTest, FailedRecordingInitWithAnOccupiedDevice) {
  rtc::PropertyDatabase::Instance().SetInt(true, rtc::kPropMicErrorCode, 5);
  monitor_.onAudioDeviceEventReported(2, -1, 12);
  EXPECT_EQ((std::vector<bool>{true}), log_.interrupted);
  ASSERT_EQ(2u, log_.messages.size());
  EXPECT_EQ(1, log_.messages[0].type);
  EXPECT_EQ(1, log_.messages[0].direction);
  EXPECT_EQ(-1, log_.messages[0].result);
  EXPECT_EQ(12, log_.messages[0].value);
  EXPECT_EQ(5, log_.messages[0].error_code);
  EXPECT_EQ("Speaker", log_.messages[0].speaker_port_name);
  EXPECT_EQ(6, log_.messages[1].type);
  EXPECT_EQ(2, log_.messages[1].result);
  EXPECT_EQ(5, log_.messages[1].error_code);
}

TEST_F(AudioDeviceMonitorTest, EventTable) {
  struct Case {
    uint32_t event;
    int32_t result;
    std::vector<int> types;  // type * 10 + direction of each message
  } cases[] = {
      {0, 0, {71}},  {4, -1, {31}}, {9, 0, {12}},  {11, 0, {32}}, {13, 0, {82}},
      {15, 0, {51}}, {16, 0, {52}}, {1, -1, {61}}, {21, 0, {}},   {12, -1, {42}},
  };
  for (const Case& c : cases) {
    log_.messages.clear();
    monitor_.onAudioDeviceEventReported(c.event, c.result, 0);
    std::vector<int> types;
    for (const auto& m : log_.messages) types.push_back(m.type * 10 + m.direction);
    EXPECT_EQ(c.types, types) << "event " << c.event;
  }
}

TEST_F(AudioDeviceMonitorTest, NothingWithoutAListenerOrModule) {
  AudioDeviceMonitor quiet(nullptr);
  quiet.onAudioDeviceEventReported(19, 0, 0);
  quiet.onAudioDeviceEventReported(20, 0, 0);
  quiet.onRecordErrorReported(0);  // no module: ignored
  monitor_.onRecordErrorReported(1);
  EXPECT_TRUE(log_.messages.empty());
  monitor_.onAudioDeviceEventReported(19, 0, 0);
  EXPECT_EQ((std::vector<bool>{true}), log_.interrupted);
}

// Interruption and init events arrive on the reporter's thread while anomalies arrive on the
// timer queue; both touch the reset counts and flags (the thread sanitizer run checks this).
TEST_F(AudioDeviceMonitorTest, EventsAndAnomaliesFromTwoThreads) {
  AudioDeviceModuleImpl* module = AudioDeviceModuleImpl::Create(0, 0, nullptr, false);
  monitor_.startMonitor(module);
  std::thread reporter([&] {
    for (int i = 0; i < 500; ++i) {
      for (uint32_t event : {19u, 2u, 9u, 20u}) monitor_.onAudioDeviceEventReported(event, 0, 0);
    }
  });
  for (int i = 0; i < 500; ++i) {
    monitor_.onRecordErrorReported(1);
    monitor_.onPlayoutErrorReported(1);
  }
  reporter.join();
  monitor_.closeMonitor();
  module->Release();
  EXPECT_EQ(500u, log_.interrupted.size());
}

}  // namespace
}  // namespace rtcore
