/*
 * Drives the audio device module from its calls down to a simulated audio I/O unit, using the iOS
 * adapter as the device. The fixture builds the module on its own thread, and tests reach it there
 * through Run, usually after InitAll has prepared recording and playout. Audio moves when a test
 * ticks the virtual I/O or calls the device's render callback by hand. Results come back through
 * the fake transport, the memory sink, the listener and the shared property database. Session
 * events are handled by messages on the module thread, so a test has to Drain before it reads
 * their effects.
 */
#include "common/audio/audio_device/audio_device_module_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/audio/audio_device/audio_device_test_support.h"
#include "common/audio/audio_device/ios/audio_device_ios_adapter.h"
#include "common/audio/audio_device/ios/rtc_audio_session_configuration.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "common/rtcore/rtc_base/thread.h"
#include "platform/audio/audio_io.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/audio_unit.h"
#include "platform/system/application_state.h"
#include "platform/system/monotonic_clock.h"
#include "testing/scoped_process_state.h"

namespace rtcore {
namespace {

using platform::VirtualAudioIo;

// Makes the value of a sample equal to its position in the stream, so a dropped or repeated block
// shows up as a jump in the recorded numbers.
class RampSource : public platform::AudioSource {
 public:
  // The first pass gives all channels the block's starting value, and the second overwrites
  // channel 0 with the ramp and advances it. With two channels, three frames and next_ at 5,
  // channel 0 gets 5, 6, 7 and channel 1 gets 5, 5, 5.
  void Read(int16_t* dst, size_t frames, int channels, int) override {
    for (size_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) dst[i * channels + c] = next_;
    for (size_t i = 0; i < frames; ++i) dst[i * channels] = next_++;
  }

 private:
  // Carries on across calls, so consecutive blocks join without a gap. Values stay distinct only
  // while fewer than 32768 frames have been read.
  int16_t next_ = 0;
};

// Events reach it from the module thread, the audio threads and the timer queue: every field
// is written and read (Get, Clear) under its mutex.
struct Listener : AudioDeviceListenerInterface {
  // Both vectors grow under one lock and stay in step until one is cleared alone. Clearing
  // messages, for example, leaves the older entries in kinds.
  void OnCollectAudioDeviceEvent(const AudioDeviceEventMessage& m) override {
    std::lock_guard<std::mutex> lock(mutex);
    kinds.emplace_back(m.type, m.direction);
    messages.push_back(m);
  }
  void OnAudioDeviceInterrupted(bool i) override {
    std::lock_guard<std::mutex> lock(mutex);
    interrupted.push_back(i);
  }
  void OnAudioDeviceChangedEvent(int32_t t) override {
    std::lock_guard<std::mutex> lock(mutex);
    routes.push_back(t);
  }
  void OnAudioDeviceResetEvent() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++resets;
  }
  void OnAudioSourceChangedEvent() override {}
  void OnReservedDeviceEvent1(int32_t) override {}
  void OnReservedDeviceEvent2(int32_t) override {}
  // The offset of 100 lets one vector hold both route callbacks and still tell them apart: type 3
  // is stored as 103 here and as 3 by OnAudioDeviceChangedEvent.
  void OnIOSAudioRouteChangeEvent(int32_t t) override {
    std::lock_guard<std::mutex> lock(mutex);
    routes.push_back(100 + t);
  }
  // Returns by value, so the copy is made while the lock is held and the caller can examine it
  // while other threads go on adding events. The argument must be a field of this same listener,
  // since only its mutex is taken.
  template <typename T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> lock(mutex);
    return field;
  }
  template <typename T>
  void Clear(T* field) {
    std::lock_guard<std::mutex> lock(mutex);
    field->clear();
  }

  std::mutex mutex;
  std::vector<AudioDeviceEventMessage> messages;
  std::vector<std::pair<int32_t, int32_t>> kinds;  // type and direction of each message
  std::vector<bool> interrupted;
  std::vector<int> routes;
  int resets = 0;
};

// Owns the module thread and the objects the module calls back into. TearDown has to detach the
// module and stop the thread before the members are destroyed.
class AudioDeviceModuleTest : public ::testing::Test {
 protected:
  // Runs f on the module thread and blocks until its result is back. Fatal assertions belong
  // around the call rather than inside a lambda that returns a value, because ASSERT_* expands to
  // a plain return.
  template <typename F>
  auto Run(F&& f) -> decltype(f()) {
    return thread_.Invoke<decltype(f())>(RTC_FROM_HERE, std::forward<F>(f));
  }
  // Manual ticking and the sink are set before the device exists, so no audio flows on its own.
  // The thread must be running before the first Run, which would otherwise have nothing to execute
  // it.
  void SetUp() override {
    VirtualAudioIo::SetManualTick(true);
    sink_ = std::make_shared<platform::MemorySink>();
    VirtualAudioIo::SetSink(sink_);
    thread_.SetName("AudioDeviceModule", nullptr);
    thread_.Start();
    adm_ = Run([this] {
      // The device is made on the module thread because it adopts that thread for its session
      // events. Its raw pointer is taken before the move, which leaves the local unique_ptr empty.
      auto device = std::make_unique<AudioDeviceIOSAdapter>();
      device_ = device.get();
      return AudioDeviceModuleImpl::Create(0, 0, &thread_, false, std::move(device));
    });
    Run([this] {
      adm_->RegisterAudioCallback(&transport_);
      adm_->SetAudioDeviceEventListener(&listener_);
      return 0;
    });
  }
  // Audio is stopped and the transport unregistered before the reference from Create is dropped,
  // all on the module thread. The thread stops last because Run depends on it.
  void TearDown() override {
    Run([this] {
      adm_->StopPlayout();
      adm_->StopRecording();
      adm_->UnRegisterAudioCallback(&transport_);
      adm_->Terminate();
      adm_->Release();
      return 0;
    });
    thread_.Stop();
  }
  // Recording is initialised first, and playout is skipped if that fails, so the first failing
  // code is the one reported. A failed ASSERT_EQ here leaves only this helper; the calling test
  // carries on with the failure recorded.
  void InitAll() {
    ASSERT_EQ(0, Run([this] {
                adm_->SetConfig(AudioDeviceConfig());
                adm_->Init();
                int r = adm_->InitRecording();
                return r == 0 ? adm_->InitPlayout() : r;
              }));
  }
  AudioDeviceIOS* Device() { return device_; }
  // Read on the module thread: session events posted there may be rebuilding the unit.
  VoiceProcessingAudioUnit::State UnitState() {
    return Run([this] { return Device()->audio_unit_for_testing()->GetState(); });
  }
  bool InputEnabled() {
    return Run([this] { return Device()->audio_unit_for_testing()->input_enabled(); });
  }
  // Works because the empty task queues behind the messages already posted. Work that those
  // messages post in turn can land behind it and needs another Drain.
  void Drain() {
    Run([] { return 0; });  // messages posted before this have run
  }

  // Declared first, so it is in place before the thread, transport and listener are constructed
  // and outlives them all.
  morvo_testing::ScopedProcessStateForTest process_state_;
  rtc::Thread thread_;
  AudioDeviceModuleImpl* adm_ = nullptr;
  AudioDeviceIOS* device_ = nullptr;  // owned by adm_
  FakeTransport transport_;
  Listener listener_;
  std::shared_ptr<platform::MemorySink> sink_;
};

// Pins the whole line character by character, including the comma straight after the opening
// bracket. Changing a default, or adding, renaming or reordering a printed field, means updating
// this text as well.
TEST_F(AudioDeviceModuleTest, ConfigurationTextLine) {
  EXPECT_EQ(
      "[AudioDeviceConfig]::[ , enable_voip_mode: 1, is_interactive_mode: 0, "
      "is_specified_device: 0, audio_mode: 3, audio_source: 7, stream_type: 0, "
      "manual_config_sample_rate: 0, audio_sample_rate: 16000, manual_config_audio_api_type: 0, "
      "audio_api_type: 0, enable_stereo_capture: 0, enable_stereo_render: 0, "
      "use_external_audio_recorder: 0, external_audio_record_samplerate: 16000, "
      "external_audio_record_channels: 1, use_external_audio_player: 0, "
      "external_audio_play_samplerate: 16000, external_audio_play_channels: 1, "
      "enable_media_player_mode: 0, enable_hardware_earback: 0, "
      "enable_high_quality_with_wired_headset: 0, enable_volume_calibration: 0, "
      "min_volume_threshold: 0, enable_abnormal_reset: 0 ]",
      AudioDeviceConfigToString(AudioDeviceConfig()));
}

// Runs as one task on the module thread. The out variables start at odd values such as 7 and 9, so
// the later checks prove that a refused call left them alone.
TEST_F(AudioDeviceModuleTest, RulesBeforeAndAfterInit) {
  Run([this] {
    bool available = false;
    uint16_t delay = 7;
    uint32_t rate = 9;
    EXPECT_EQ(-1, adm_->InitPlayout());
    EXPECT_EQ(-1, adm_->StartRecording());
    EXPECT_EQ(-1, adm_->PlayoutIsAvailable(&available));
    EXPECT_EQ(-1, adm_->PlayoutDelay(&delay));
    EXPECT_EQ(-1, adm_->RecordingSampleRate(&rate));
    EXPECT_EQ(-1, adm_->SetLoudspeakerStatus(true));
    EXPECT_FALSE(adm_->Playing());
    bool untouched = true;
    EXPECT_EQ(-1, adm_->SpeakerVolumeIsAvailable(&untouched));
    EXPECT_TRUE(untouched);
    EXPECT_FALSE(adm_->SpeakerIsInitialized());
    EXPECT_EQ(7, delay);
    EXPECT_EQ(9u, rate);
    int32_t layer = 5;
    EXPECT_EQ(0, adm_->ActiveAudioLayer(&layer));
    EXPECT_EQ(0, layer);
    // Terminate without a preceding Init succeeds. The two resets differ in this state: recording
    // fails while playout returns 0.
    EXPECT_EQ(0, adm_->Terminate());
    EXPECT_EQ(-1, adm_->ResetRecording());  // reports its event with -1
    EXPECT_EQ(0, adm_->ResetPlayout());
    EXPECT_EQ(0, adm_->Init());
    // A repeated Init is accepted and also returns 0.
    EXPECT_EQ(0, adm_->Init());
    EXPECT_EQ(0, adm_->PlayoutIsAvailable(&available));
    EXPECT_TRUE(available);
    EXPECT_EQ(0, adm_->PlayoutDelay(&delay));
    EXPECT_EQ(30, delay);
    EXPECT_EQ(-1, adm_->PlayoutDeviceName(0, nullptr, nullptr));
    EXPECT_EQ(1, adm_->LastError());
    EXPECT_EQ(-1, adm_->StartRawInputFileRecording(nullptr));
    EXPECT_EQ(0, adm_->StartRawInputFileRecording("x"));
    EXPECT_EQ(-1, adm_->SetPlayoutBuffer(0, 9));
    EXPECT_EQ(-1, adm_->SetPlayoutBuffer(0, 251));
    EXPECT_EQ(-1, adm_->SetStereoRecording(true));  // not implemented on this device
    // Preset to true so that the false checked below can only have been written by the call. An
    // unsupported feature is a successful query with the answer false, not an error.
    bool flag = true;
    EXPECT_EQ(0, adm_->StereoRecordingIsAvailable(&flag));
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_EQ(0, adm_->SpeakerVolumeIsAvailable(&flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(-1, adm_->SetSpeakerVolume(10));
    EXPECT_EQ(-1, adm_->SetRecordingSampleRate(16000));  // not supported on this platform
    EXPECT_EQ(-1, adm_->MicrophoneBoostLevel(nullptr));
    // This was false before Init and is true now, although InitSpeaker has not been called.
    EXPECT_TRUE(adm_->SpeakerIsInitialized());
    return 0;
  });
}

// Follows one second of sound both ways. Each 20 ms tick carries 960 frames at 48 kHz, which is
// two blocks of 480, so 50 ticks give 100 recorded blocks and 100 playout requests.
TEST_F(AudioDeviceModuleTest, RecordsAToneAndPlaysTenMillisecondBlocks) {
  VirtualAudioIo::SetSource(std::make_shared<platform::ToneSource>(1000.0, 0.25));
  InitAll();
  ASSERT_EQ(0, Run([this] { return adm_->StartRecording(); }));
  // The fallback is the opposite of the expected value, so a property that was never stored cannot
  // pass. The check after StopRecording does the same with true.
  EXPECT_TRUE(rtc::PropertyDatabase::Instance().GetBool(true, rtc::kPropMicOpen, false));
  ASSERT_EQ(0, Run([this] { return adm_->StartPlayout(); }));
  VirtualAudioIo::Tick(50);  // one second of 20 ms I/O buffers
  {
    // The inner scope releases the transport's mutex before StopRecording is called further down.
    std::lock_guard<std::mutex> lock(transport_.mutex);
    ASSERT_EQ(100u, transport_.record_blocks.size());
    for (size_t frames : transport_.record_blocks) ASSERT_EQ(480u, frames);
    EXPECT_EQ(48000u, transport_.last_rate);
    // 1 kHz: two zero crossings per millisecond.
    int crossings = 0;
    int16_t peak = 0;
    const auto& s = transport_.recorded;
    for (size_t i = 1; i < s.size(); ++i) {
      // Zero counts as non-negative, so a pass through -5, 0, 5 adds one crossing, not two.
      crossings += (s[i - 1] < 0) != (s[i] < 0);
      peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s[i])));
    }
    EXPECT_NEAR(2000, crossings, 4);
    // An amplitude of 0.25 of the 16-bit full scale is 0.25 * 32768 = 8192.
    EXPECT_NEAR(8192, peak, 50);
    EXPECT_EQ(100u, transport_.play_requests.size());
  }
  // One write per tick, 960 mono samples each: 50 * 960 = 48000.
  EXPECT_EQ(50u, sink_->WriteCount());
  EXPECT_EQ(48000u * 1, sink_->Samples().size());
  EXPECT_EQ(48000, sink_->rate());
  Run([this] { return adm_->StopRecording(); });
  EXPECT_FALSE(rtc::PropertyDatabase::Instance().GetBool(true, rtc::kPropMicOpen, true));
}

// Uses an I/O size that is not a multiple of the 480-frame block: the first 1024 frames give two
// blocks and leave 64 to carry over. Any loss or repetition at such a seam breaks the ramp.
TEST_F(AudioDeviceModuleTest, NoBlockMissingOrRepeatedWith1024FrameBuffers) {
  VirtualAudioIo::SetSource(std::make_shared<RampSource>());
  InitAll();
  // The kit configured 0.02 s (960 frames); have it ask for 1024-frame buffers instead and
  // let a route change bring the device in line. On the module thread: the shared
  // configuration belongs to it, and route changes from the set-up may still be running there.
  Run([this] {
    RTCAudioSessionConfiguration::rtCoreConfiguration()->ioBufferDuration = 1024.0 / 48000.0;
    platform::AudioSession::Shared()->setPreferredIOBufferDuration(1024.0 / 48000.0, nullptr);
    Device()->OnValidRouteChange(5);  // rebuilds buffers for the new I/O size
    return 0;
  });
  // Lets whatever the route change posted finish, so recording starts on the rebuilt buffers.
  Drain();
  ASSERT_EQ(0, Run([this] { return adm_->StartRecording(); }));
  VirtualAudioIo::Tick(30);
  std::lock_guard<std::mutex> lock(transport_.mutex);
  // 30 * 1024 = 30720 frames make exactly 64 blocks with nothing left over. The total also stays
  // below 32768, so the ramp does not wrap. Raising the tick count must respect both.
  ASSERT_EQ(30u * 1024 / 480, transport_.record_blocks.size());
  for (size_t i = 0; i < transport_.recorded.size(); ++i)
    ASSERT_EQ(static_cast<int16_t>(i), transport_.recorded[i]) << i;
}

// Compares the complete list, so an extra, missing or reordered event fails. Nothing is drained
// before the read, which means the events must have been delivered by the time the module calls
// return.
TEST_F(AudioDeviceModuleTest, DeviceEventsInOrderAndOneInitEvent) {
  InitAll();
  Run([this] { return adm_->StartRecording(); });
  Run([this] { return adm_->StopRecording(); });
  // The module's init event right after the first event; InitPlayout finds the shared session
  // set up and reports nothing.
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {kAdmMsgInitialized, kAdmRecording},
      {kAdmMsgModuleInitialized, kAdmRecording},
      {kAdmMsgStarted, kAdmRecording},
      {kAdmMsgStopped, kAdmRecording}};
  EXPECT_EQ(expected, listener_.Get(listener_.kinds));
}

// Recording and playout share one unit, whose input cannot simply be switched on: starting to
// record replaces the playing unit with one that has input, and stopping replaces it again.
TEST_F(AudioDeviceModuleTest, RecordingWhilePlayingRebuildsTheUnitWithInput) {
  ASSERT_EQ(0, Run([this] {
              adm_->Init();
              return adm_->InitPlayout();
            }));
  ASSERT_EQ(0, Run([this] { return adm_->StartPlayout(); }));
  EXPECT_FALSE(InputEnabled());
  // Taken after playout has started, so the later differences count only the rebuilds caused by
  // recording. InitRecording and StartRecording together may add just one instance.
  const int created = VirtualAudioIo::InstancesCreated();
  ASSERT_EQ(0, Run([this] { return adm_->InitRecording(); }));
  ASSERT_EQ(0, Run([this] { return adm_->StartRecording(); }));
  EXPECT_EQ(created + 1, VirtualAudioIo::InstancesCreated());
  EXPECT_TRUE(InputEnabled());
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
  ASSERT_EQ(0, Run([this] { return adm_->StopRecording(); }));
  EXPECT_FALSE(InputEnabled());
  // The replacement unit must be running as well, since playout was never stopped.
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
  EXPECT_EQ(created + 2, VirtualAudioIo::InstancesCreated());
}

// Provokes two different refusals of StartRecording. Each one writes its code to both the
// microphone and the speaker property, though only recording was requested.
TEST_F(AudioDeviceModuleTest, StartRefusalsSetTheErrorCodes) {
  InitAll();
  auto& db = rtc::PropertyDatabase::Instance();
  platform::AudioSession::Shared()->SetMicrophoneHeldByOtherApp(true);
  db.SetBool(true, rtc::kPropMicInterrupt, true);
  EXPECT_EQ(-1, Run([this] { return adm_->StartRecording(); }));
  EXPECT_EQ(kAdmErrDeviceOccupied, db.GetInt(true, rtc::kPropMicErrorCode, 0));
  EXPECT_EQ(kAdmErrDeviceOccupied, db.GetInt(true, rtc::kPropSpeakerErrorCode, 0));
  EXPECT_FALSE(db.GetBool(true, rtc::kPropMicOpen, false));  // not marked open
  // Both conditions are undone so that the next refusal can come only from the background state.
  platform::AudioSession::Shared()->SetMicrophoneHeldByOtherApp(false);
  db.SetBool(true, rtc::kPropMicInterrupt, false);

  // The background is set in two places, the process-wide application state and the module's own
  // flag.
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  Run([this] {
    adm_->SetBackgroundState(true);
    return 0;
  });
  EXPECT_EQ(-1, Run([this] { return adm_->StartRecording(); }));
  EXPECT_EQ(kAdmErrBackgroundStart, db.GetInt(true, rtc::kPropMicErrorCode, 0));
  EXPECT_EQ(kAdmErrBackgroundStart, db.GetInt(true, rtc::kPropSpeakerErrorCode, 0));
  Run([this] {
    adm_->SetBackgroundState(false);
    return 0;
  });
}

// A reset whose re-initialisation fails (the session refuses to activate) reports the failure
// through the module, for the recording and the playout direction alike.
TEST_F(AudioDeviceModuleTest, ResetThatCannotReinitialiseFails) {
  // Holds a pointer to the reset method under test, so both directions go through identical steps.
  struct Case {
    const char* name;
    int32_t (AudioDeviceModuleImpl::*reset)();
  };
  const Case kCases[] = {{"recording", &AudioDeviceModuleImpl::ResetRecording},
                         {"playout", &AudioDeviceModuleImpl::ResetPlayout}};
  auto* session = platform::AudioSession::Shared();
  InitAll();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Needed again on each pass, because the previous pass ended with a failed reset and stopped
    // streams. On the first pass it follows InitAll and must still return 0.
    ASSERT_EQ(0, Run([this] { return adm_->InitRecording(); }));
    ASSERT_EQ(0, Run([this] { return adm_->StartRecording(); }));
    ASSERT_EQ(0, Run([this] { return adm_->InitPlayout(); }));
    ASSERT_EQ(0, Run([this] { return adm_->StartPlayout(); }));
    session->FailSetActive(560557684);  // '!int': every activation is refused
    EXPECT_EQ(-1, Run([this, &c] { return (adm_->*c.reset)(); }));
    // Activation is allowed again before the next pass has to initialise.
    session->FailSetActive(0);
    // Recording is off after either failed reset, the playout one included.
    EXPECT_FALSE(Run([this] { return adm_->Recording(); }));
    // Clears what the failed reset left behind, so the results of the stops are not checked.
    Run([this] {
      adm_->StopPlayout();
      return adm_->StopRecording();
    });
  }
}

// An interruption takes the unit from started to initialized while Recording and Playing stay
// true: those flags say what was requested, not whether the hardware runs. When the interruption
// ends, the unit restarts without another Start call.
TEST_F(AudioDeviceModuleTest, InterruptionStopsAndRestartsTheUnit) {
  InitAll();
  Run([this] { return adm_->StartRecording(); });
  Run([this] { return adm_->StartPlayout(); });
  auto* session = platform::AudioSession::Shared();
  session->BeginInterruption();
  Drain();
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, UnitState());
  EXPECT_TRUE(Run([this] { return adm_->Recording() && adm_->Playing(); }));
  EXPECT_EQ((std::vector<bool>{true}), listener_.Get(listener_.interrupted));
  session->EndInterruption(true);
  Drain();
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
  EXPECT_FALSE(rtc::PropertyDatabase::Instance().GetBool(true, rtc::kPropMicInterrupt, true));
}

// Attaching a wired headset must give one call through each route callback, 3 and then 103. The
// second route change has the same type and must add nothing.
TEST_F(AudioDeviceModuleTest, RouteChangesReachTheListenerOncePerNewType) {
  InitAll();
  Run([this] { return adm_->StartPlayout(); });
  // Drained before the clear; otherwise a route event still queued from the set-up could be
  // recorded after it.
  Drain();
  listener_.Clear(&listener_.routes);  // the kit's own category change set the first route
  auto* session = platform::AudioSession::Shared();
  session->AttachDevice(platform::AudioDevice::kWiredHeadset);
  Drain();
  session->PostRouteChange(0);  // same route type: no second call
  Drain();
  EXPECT_EQ((std::vector<int>{3, 103}), listener_.Get(listener_.routes));
  EXPECT_EQ(3, rtc::PropertyDatabase::Instance().GetInt(true, rtc::kPropSpeakerPortType, 0));
}

TEST_F(AudioDeviceModuleTest, SampleRateChangeRebuildsAtTheNewRate) {
  InitAll();
  Run([this] { return adm_->StartRecording(); });
  // The new rate arrives as a route-configuration change; the next valid route change
  // rebuilds the unit for it.
  platform::AudioSession::Shared()->SetHardwareSampleRate(44100);
  platform::AudioSession::Shared()->PostRouteChange(0);
  Drain();
  AudioParameters params;
  Run([&] { return adm_->GetPlayoutAudioParameters(&params); });
  EXPECT_EQ(44100, params.sample_rate);
  // The buffer keeps its 20 ms length at the new rate: 44100 * 0.02 = 882 frames.
  EXPECT_EQ(882u, params.frames_per_buffer);
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
  // The transport sees the new rate only when audio reaches it. One tick of 882 frames covers the
  // 441 that make up 10 ms.
  VirtualAudioIo::Tick(1);
  std::lock_guard<std::mutex> lock(transport_.mutex);
  EXPECT_EQ(44100u, transport_.last_rate);
}

// Anomalies from the buffer's statistics reach the monitor, which resets recording once and
// then reports the anomaly as an error message.
TEST_F(AudioDeviceModuleTest, RecordAnomalyResetsOnceThenReports) {
  // Created before InitAll so that the times taken during set-up and the later periods come from
  // the same clock.
  platform::ScopedFakeMonotonicClock clock;
  InitAll();
  ASSERT_EQ(0, Run([this] { return adm_->StartRecording(); }));  // no I/O ticks: no callbacks
  AudioDeviceBuffer* buffer = adm_->device_buffer();
  buffer->FlushForTesting();
  // Stands for one statistics interval: five seconds pass, the buffer evaluates its counters, and
  // Drain lets the module thread act on the outcome.
  auto period = [&] {
    clock.AdvanceMillis(5000);
    buffer->LogStatsForTesting(AudioDeviceBuffer::kLogActive);
    Drain();
  };
  period();  // arms
  period();
  EXPECT_EQ(0, listener_.Get(listener_.resets));
  period();  // third period: no callbacks for 10 s
  // A second Drain covers messages posted by those that the first one ran.
  Drain();
  EXPECT_EQ(1, listener_.Get(listener_.resets));
  // The reset starts recording again by itself.
  EXPECT_TRUE(Run([this] { return adm_->Recording(); }));
  // Drops the messages of the first round, so the error found below must come from the periods
  // after the reset.
  listener_.Clear(&listener_.messages);
  period();
  period();
  period();
  Drain();
  EXPECT_EQ(1, listener_.Get(listener_.resets));  // the budget is spent
  const std::vector<AudioDeviceEventMessage> messages = listener_.Get(listener_.messages);
  ASSERT_FALSE(messages.empty());
  // The anomaly must be the latest message, so an event reported after it would fail the checks
  // below.
  const AudioDeviceEventMessage& error = messages.back();
  EXPECT_EQ(kAdmMsgError, error.type);
  EXPECT_EQ(kAdmErrorRecordingAnomaly, error.result);
  EXPECT_EQ(0, error.error_code);
}

// Finds the limits by calling the render callback directly with chosen gaps. At 48 kHz, 960 frames
// last 20 ms; a gap of 33 ms counts as a glitch, while 32 ms and 150 ms do not. The counter
// accumulates, so it stays at 1 after the second call.
TEST_F(AudioDeviceModuleTest, GlitchThresholdAt960Frames) {
  platform::ScopedFakeMonotonicClock clock;
  InitAll();
  ASSERT_EQ(0, Run([this] { return adm_->StartPlayout(); }));
  std::vector<int16_t> out(960);
  // Starts at one buffer length, so the first callback looks like the beginning of the stream,
  // where even a 500 ms gap is ignored.
  double sample_time = 960;
  auto callback = [&](int64_t gap_ms) {
    clock.AdvanceMillis(gap_ms);
    // One mono buffer; the size is in bytes, two for each 16-bit sample.
    platform::AudioBufferList list{1, {{1, 960 * 2, out.data()}}};
    platform::AudioTimeStamp ts{};
    ts.mSampleTime = sample_time;
    sample_time += 960;
    platform::AudioUnitRenderActionFlags flags = 0;
    Device()->OnGetPlayoutData(&flags, &ts, 0, 960, &list);
    Drain();
  };
  callback(500);  // sample time equals the frame count: never a glitch
  EXPECT_EQ(0, Device()->glitch_count());
  callback(33);
  EXPECT_EQ(1, Device()->glitch_count());
  callback(32);
  EXPECT_EQ(1, Device()->glitch_count());
  callback(150);  // a device switch, not a glitch
  EXPECT_EQ(1, Device()->glitch_count());
}

// If the end of an interruption is announced while the interrupt property is still set, the unit
// stays stopped. It starts later, once the property is cleared and a second has passed, with no
// further end event.
TEST_F(AudioDeviceModuleTest, InterruptionEndWhileStillInterruptedWaitsASecond) {
  platform::ScopedFakeMonotonicClock clock;
  InitAll();
  Run([this] { return adm_->StartRecording(); });
  platform::AudioSession::Shared()->BeginInterruption();  // sets "mic.bInterrupt"
  Drain();
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, UnitState());
  // Called on the device directly because ending the interruption through the session would also
  // clear the property this test needs set.
  Device()->OnInterruptionEnd();
  Drain();
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, UnitState());
  rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropMicInterrupt, false);
  clock.AdvanceMillis(1000);
  // The first Drain runs what has come due, and the second runs anything that this posted.
  Drain();
  Drain();
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
}

// With an external recorder, recording starts without a platform unit, and the buffer takes its
// rate and channel count from the configuration. Playout still uses the platform unit, which must
// then run without input.
TEST_F(AudioDeviceModuleTest, ExternalRecorderReplacesTheMicrophone) {
  ASSERT_EQ(0, Run([this] {
              AudioDeviceConfig config;
              config.use_external_audio_recorder = true;
              config.external_audio_record_samplerate = 48000;
              config.external_audio_record_channels = 2;
              adm_->SetConfig(config);
              adm_->Init();
              int r = adm_->InitRecording();
              return r == 0 ? adm_->InitPlayout() : r;
            }));
  ASSERT_EQ(0, Run([this] { return adm_->StartRecording(); }));
  EXPECT_EQ(0, VirtualAudioIo::StartedUnits());  // no platform recording
  EXPECT_EQ(48000u, adm_->device_buffer()->RecordingSampleRate());
  EXPECT_EQ(2u, adm_->device_buffer()->RecordingChannels());
  // A reset also succeeds when there is no platform recording to restart.
  EXPECT_EQ(0, Run([this] { return adm_->ResetRecording(); }));
  ASSERT_EQ(0, Run([this] { return adm_->StartPlayout(); }));
  EXPECT_EQ(1, VirtualAudioIo::StartedUnits());  // playout on the platform unit
  EXPECT_FALSE(InputEnabled());
}

#if !defined(NDEBUG)
using AudioDeviceModuleDeathTest = AudioDeviceModuleTest;

// Debug builds only, as the thread check is absent otherwise. The calls skip Run on purpose and so
// execute on the test's thread. The last one shows that the device checks its thread itself, apart
// from the module.
TEST_F(AudioDeviceModuleDeathTest, CallsOffTheModuleThreadAreCaught) {
  // In this style the child process runs the test again from its start, so it has a live module
  // thread. A plain fork would copy only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(adm_->StartRecording(), "called off the thread or queue that owns it");
  EXPECT_DEATH(adm_->SpeakerIsInitialized(), "called off the thread or queue that owns it");
  EXPECT_DEATH(Device()->StartPlayout(), "called off the thread or queue that owns it");
}
#endif

}  // namespace
}  // namespace rtcore
