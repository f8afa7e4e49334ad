/*
 * Drives AudioDeviceMonitor through its public reporting calls and compares what a recording
 * listener receives. The fixture's monitor has no thread, so its work runs directly on the calling
 * thread and results can be checked as soon as a call returns. Most tests need no module; the last
 * two create one over FakeAudioDevice, to cover concurrent reports and the restart after an
 * interruption.
 */
#include "common/audio/audio_device/audio_device_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/audio/audio_device/audio_device_module_impl.h"
#include "common/audio/audio_device/audio_device_test_support.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "testing/scoped_process_state.h"

namespace rtcore {
namespace {

// Thread-safe: events reach it from several threads.
struct MessageLog : AudioDeviceListenerInterface {
  void OnCollectAudioDeviceEvent(const AudioDeviceEventMessage& m) override {
    // Messages are kept in arrival order, which is why the tests can take index 0 as the event's
    // own message and index 1 as the error that follows it.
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
    // Gives the port name check below a value to find. It has to come after process_state_ is
    // constructed, which member order guarantees.
    rtc::PropertyDatabase::Instance().SetString(true, rtc::kPropSpeakerPortName, "Speaker");
    monitor_.SetListener(&log_);
  }

  // Declared first, so it is set up before the monitor and torn down after it.
  morvo_testing::ScopedProcessStateForTest process_state_;
  AudioDeviceMonitor monitor_{nullptr};
  MessageLog log_;
};

// One failed event makes three calls: the interruption notice, because the stored microphone code
// is an occupied device, then the event's message with result -1 and value 12, then the error
// message. In the last one the result is the error kind, not -1.
TEST_F(AudioDeviceMonitorTest, FailedRecordingInitWithAnOccupiedDevice) {
  rtc::PropertyDatabase::Instance().SetInt(true, rtc::kPropMicErrorCode, kAdmErrDeviceOccupied);
  monitor_.onAudioDeviceEventReported(kAdmEventInitRecording, -1, 12);
  EXPECT_EQ((std::vector<bool>{true}), log_.interrupted);
  ASSERT_EQ(2u, log_.messages.size());
  EXPECT_EQ(kAdmMsgInitialized, log_.messages[0].type);
  EXPECT_EQ(kAdmRecording, log_.messages[0].direction);
  EXPECT_EQ(-1, log_.messages[0].result);
  EXPECT_EQ(12, log_.messages[0].value);
  EXPECT_EQ(kAdmErrDeviceOccupied, log_.messages[0].error_code);
  EXPECT_EQ("Speaker", log_.messages[0].speaker_port_name);
  EXPECT_EQ(kAdmMsgError, log_.messages[1].type);
  EXPECT_EQ(kAdmErrorRecordingFailed, log_.messages[1].result);
  EXPECT_EQ(kAdmErrDeviceOccupied, log_.messages[1].error_code);
}

// The messages each event makes, as a listener sees them: (type, direction, result).
TEST_F(AudioDeviceMonitorTest, EventTable) {
  using Message = std::tuple<int32_t, int32_t, int32_t>;
  // An empty list means that the listener must stay silent. Event 21 lies past the table: with
  // result 0 it yields nothing, with -1 only the general error. The no-device events have just an
  // error message, and a failed playout reset just its own.
  struct Case {
    uint32_t event;
    int32_t result;
    std::vector<Message> messages;
  } cases[] = {
      {kAdmEventModuleInitialized, 0, {{kAdmMsgModuleInitialized, kAdmRecording, 0}}},
      {kAdmEventStopRecording, -1, {{kAdmMsgStopped, kAdmRecording, -1}}},
      {kAdmEventInitPlayout, 0, {{kAdmMsgInitialized, kAdmPlayout, 0}}},
      {kAdmEventStopPlayout, 0, {{kAdmMsgStopped, kAdmPlayout, 0}}},
      {kAdmEventFirstPlayoutCallback, 0, {{kAdmMsgFirstCallback, kAdmPlayout, 0}}},
      {kAdmEventRecordDeviceChanged, 0, {{kAdmMsgRouteChanged, kAdmRecording, 0}}},
      {kAdmEventPlayoutRouteChanged, 0, {{kAdmMsgRouteChanged, kAdmPlayout, 0}}},
      {kAdmEventNoRecordingDevice, -1, {{kAdmMsgError, kAdmRecording, kAdmErrorNoRecordingDevice}}},
      {kAdmEventNoPlayoutDevice, -1, {{kAdmMsgError, kAdmRecording, kAdmErrorNoPlayoutDevice}}},
      {kAdmEventStartPlayout,
       -1,
       {{kAdmMsgStarted, kAdmPlayout, -1}, {kAdmMsgError, kAdmRecording, kAdmErrorPlayoutFailed}}},
      {kAdmEventFirstRecordCallback,
       -1,
       {{kAdmMsgFirstCallback, kAdmRecording, -1}, {kAdmMsgError, kAdmRecording, kAdmErrorOther}}},
      {kAdmEventResetPlayout, -1, {{kAdmMsgReset, kAdmPlayout, -1}}},
      {21, 0, {}},
      {21, -1, {{kAdmMsgError, kAdmRecording, kAdmErrorOther}}},
  };
  for (const Case& c : cases) {
    // Each case compares the whole list, so messages from the one before must be gone.
    log_.messages.clear();
    monitor_.onAudioDeviceEventReported(c.event, c.result, 0);
    std::vector<Message> messages;
    for (const auto& m : log_.messages) messages.emplace_back(m.type, m.direction, m.result);
    EXPECT_EQ(c.messages, messages) << "event " << c.event << " result " << c.result;
  }
}

TEST_F(AudioDeviceMonitorTest, NothingWithoutAListenerOrModule) {
  AudioDeviceMonitor quiet(nullptr);
  // Without a listener the event returns before it touches any flag.
  quiet.onAudioDeviceEventReported(kAdmEventInterruptionBegin, 0, 0);
  quiet.onAudioDeviceEventReported(kAdmEventInterruptionEnd, 0, 0);
  quiet.onRecordErrorReported(0);  // no module: ignored
  // This monitor has a listener but no module, so the anomaly is dropped before its code is looked
  // at.
  monitor_.onRecordErrorReported(1);
  EXPECT_TRUE(log_.messages.empty());
  // An interruption needs no module to reach the listener, and it makes a notice, not a message.
  monitor_.onAudioDeviceEventReported(kAdmEventInterruptionBegin, 0, 0);
  EXPECT_EQ((std::vector<bool>{true}), log_.interrupted);
}

// Interruption and init events arrive on the reporter's thread while anomalies arrive on the
// timer queue; both touch the reset counts and flags (the thread sanitizer run checks this).
TEST_F(AudioDeviceMonitorTest, EventsAndAnomaliesFromTwoThreads) {
  AudioDeviceModuleImpl* module =
      AudioDeviceModuleImpl::Create(0, 0, nullptr, false, std::make_unique<FakeAudioDevice>());
  monitor_.startMonitor(module);
  std::thread reporter([&] {
    for (int i = 0; i < 500; ++i) {
      for (AudioDeviceEvent event : {kAdmEventInterruptionBegin, kAdmEventInitRecording,
                                     kAdmEventInitPlayout, kAdmEventInterruptionEnd}) {
        monitor_.onAudioDeviceEventReported(event, 0, 0);
      }
    }
  });
  for (int i = 0; i < 500; ++i) {
    // Code 1 avoids the reset branch, so these calls store the anomaly and, outside an
    // interruption, report it. How many are reported depends on timing, so the message count is
    // not checked.
    monitor_.onRecordErrorReported(1);
    monitor_.onPlayoutErrorReported(1);
  }
  reporter.join();
  // The fixture owns this monitor, so it must let go before the module is released; otherwise its
  // destructor would disconnect from a released module.
  monitor_.closeMonitor();
  module->Release();
  // One notice for each of the 500 interruption begins. The init events with result 0 leave both
  // flags true, so no interruption end restarts anything or adds a false.
  EXPECT_EQ(500u, log_.interrupted.size());
}

// Through a module: a direction whose initialisation failed is stopped, initialised and started
// again when the interruption ends; one that succeeded is left alone.
TEST_F(AudioDeviceMonitorTest, InterruptionEndRestartsTheDirectionThatFailedToInitialise) {
  auto device = std::make_unique<FakeAudioDevice>();
  // Ownership moves into the module below; this pointer is for use only until Release.
  FakeAudioDevice* fake = device.get();
  // Only the first init fails. The restart finds the queue empty, gets 0 and so goes on to
  // StartRecording.
  fake->init_recording_results = {-1};
  AudioDeviceModuleImpl* module =
      AudioDeviceModuleImpl::Create(0, 0, nullptr, false, std::move(device));
  module->SetAudioDeviceEventListener(&log_);
  ASSERT_EQ(0, module->Init());
  EXPECT_EQ(-1, module->InitRecording());
  EXPECT_EQ(0, module->InitPlayout());
  // Drops the calls made during setup, so that the comparison sees the restart alone.
  fake->calls.clear();
  module->device_buffer()->ReportAudioDeviceEvent(kAdmEventInterruptionEnd, 0, 0);
  EXPECT_EQ((std::vector<std::string>{"StopRecording", "InitRecording", "StartRecording"}),
            fake->calls);
  // A single false, because only recording was restarted.
  EXPECT_EQ((std::vector<bool>{false}), log_.interrupted);
  fake->calls.clear();
  // The successful restart marked recording as initialised, so a second end finds nothing to do.
  module->device_buffer()->ReportAudioDeviceEvent(kAdmEventInterruptionEnd, 0, 0);
  EXPECT_TRUE(fake->calls.empty());
  module->Terminate();
  module->Release();
}

}  // namespace
}  // namespace rtcore
