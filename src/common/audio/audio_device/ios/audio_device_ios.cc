/*
 * Runs playout and recording through one shared voice-processing audio unit on top of the platform
 * audio session. Control calls and posted session events are handled on the thread that built the
 * object, while the unit's callbacks move samples on the I/O thread through a FineAudioBuffer.
 * Whichever direction is initialized first sets up the session and the unit, and whichever is
 * stopped last tears them down. Request flags record what the caller wants and running flags what
 * is active, so that an interruption, route change or sample rate change can stop the unit and
 * later bring it back as it was.
 */
#include "common/audio/audio_device/ios/audio_device_ios.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/audio/audio_device/audio_device_buffer.h"
#include "common/audio/audio_device/fine_audio_buffer.h"
#include "common/audio/audio_device/ios/audio_session_log.h"
#include "common/audio/audio_device/ios/rtc_audio_session.h"
#include "common/audio/audio_device/ios/rtc_audio_session_configuration.h"
#include "common/audio/audio_device/ios/rtc_audio_session_delegate_adapter.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "common/rtcore/rtc_base/sleep.h"
#include "common/rtcore/rtc_base/thread.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore {

namespace {

constexpr char kSourceFile[] = "audio_device_ios.mm:";
// Tolerance for comparing sample rates. It is so small that the comparison is in effect an
// equality test: 48000 against 44100, or even 44100 against 44100.5, counts as a change.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Glitches reported within this many milliseconds of an output volume change are not counted, see
// HandlePlayoutGlitchDetected.
constexpr int64_t kGlitchVolumeQuietMs = 2000;

#define DEVICE_LOG(sev, func) IOS_AUDIO_LOG(sev, func)
#define ENTRY_LOG(func) RTC_LOG(kLogInfo) << "AudioDeviceIOS::" func

rtc::PropertyDatabase& Props() { return rtc::PropertyDatabase::Instance(); }
int64_t Now() { return rtc::MonotonicMillis(); }

// The arguments are all doubles, so the format may hold at most three floating-point conversions;
// a format with fewer ignores the rest. Text beyond 255 characters is cut off.
std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[256];
  std::snprintf(text, sizeof(text), format, a, b, c);
  return text;
}

// True for outputs the user has plugged in or paired. The built-in receiver and speaker, and port
// types not listed here, give false, which leaves speaker switching allowed.
bool IsExternalOutput(const std::string& t) {
  return t == platform::kAudioSessionPortBluetoothA2DP ||
         t == platform::kAudioSessionPortBluetoothLE ||
         t == platform::kAudioSessionPortBluetoothHFP || t == platform::kAudioSessionPortUSBAudio ||
         t == platform::kAudioSessionPortHeadphones;
}

// Holds the session's configuration lock for a scope.
class ConfigurationLock {
 public:
  // InitPlayOrRecord and ShutdownPlayOrRecord already hold the session lock when they call helpers
  // that build one of these, so the session's lock has to allow nested locking by the same thread.
  // The pointer is not owned: the caller's session handle must outlive this object.
  explicit ConfigurationLock(RTCAudioSession* s) : s_(s) { s_->lockForConfiguration(); }
  ~ConfigurationLock() { s_->unlockForConfiguration(); }

 private:
  RTCAudioSession* s_;
};

// Guards a real-time callback against itself: at most three 1 ms waits for a previous call
// still inside.
class ReentryChecker {
 public:
  // The exchange both tests and takes the flag in one step: an old value of 0 means this call now
  // holds it. If it was 1, another call is inside, and the flag is tried again after the first and
  // second sleep. A caller must check reentered() and skip its work when that is true.
  explicit ReentryChecker(std::atomic<int32_t>* flag) : flag_(flag) {
    if (flag_->exchange(1) == 0) {
      reentered_ = false;
      return;
    }
    for (int wait = 1; wait <= 3; ++wait) {
      SleepMilliseconds(1);
      RTC_LOG(kLogInfo) << "!!!ReentryChecker reentry error!!!...";
      if (wait < 3 && flag_->exchange(1) == 0) {
        reentered_ = false;
        return;
      }
    }
  }
  // Only the holder clears the flag. A call that was refused must leave it at 1, since it belongs
  // to the call still inside.
  ~ReentryChecker() {
    if (!reentered_) flag_->store(0);
  }
  bool reentered() const { return reentered_; }

 private:
  std::atomic<int32_t>* flag_;
  bool reentered_ = true;
};

}  // namespace

// The constructing thread becomes the one that control calls are checked against and session
// events are posted to. It can be null when the caller has no rtc::Thread; the checks are then
// skipped and posted events are dropped.
AudioDeviceIOS::AudioDeviceIOS() : thread_(rtc::Thread::Current()) {
  config_ = AudioDeviceConfig();
  RTC_LOG(kLogInfo) << "AudioDeviceIOS::AudioDeviceIOS " << CurrentThreadDescription();
  session_adapter_ = std::make_shared<RTCAudioSessionDelegateAdapter>(this);
}

AudioDeviceIOS::~AudioDeviceIOS() {
  ENTRY_LOG("~AudioDeviceIOS");
  session_adapter_.reset();
  Terminate();
  // The unit is stopped and its I/O thread joined before the buffers it uses go away.
  audio_unit_.reset();
  fine_buffer_.reset();
}

// Just stores the values; nothing running is changed. Init and InitPlayOrRecord read the channel
// settings, and GetAudioSessionScene reads the mode flags each time it is asked, so a new config
// shows up piece by piece as those run.
int32_t AudioDeviceIOS::SetConfig(const AudioDeviceConfig& config) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  config_ = config;
  return 0;
}

// The buffer is not owned and must outlive its use here, because the FineAudioBuffer keeps the
// same pointer. Attach it before InitPlayout or InitRecording: without it no FineAudioBuffer is
// made, playout callbacks give silence and recording callbacks return without rendering.
void AudioDeviceIOS::AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  audio_device_buffer_ = audio_buffer;
}

// Fills in provisional parameters from the preferred sample rate, for example 480 frames per 10 ms
// at 48000 Hz. The frames per device buffer stay 0 until SetupAudioBuffersForActiveAudioSession
// learns the real values from the active session. A second call does nothing.
int32_t AudioDeviceIOS::Init() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  ENTRY_LOG("Init");
  if (initialized_) return 0;
  const int32_t rate = RTCAudioSessionConfiguration::GetPreferredSampleRate();
  playout_params_ = {rate, config_.enable_stereo_render ? 2u : 1u, 0,
                     static_cast<size_t>(rate / 100)};
  const int32_t rec_rate = RTCAudioSessionConfiguration::GetPreferredSampleRate();
  record_params_ = {rec_rate, config_.enable_stereo_capture ? 2u : 1u, 0,
                    static_cast<size_t>(rec_rate / 100)};
  UpdateAudioDevicebuffer();
  initialized_ = true;
  return 0;
}

// If both directions run, StopPlayout leaves the shared unit up for recording and StopRecording,
// then being the last user, closes it. Calling this before Init or a second time does nothing.
int32_t AudioDeviceIOS::Terminate() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  ENTRY_LOG("Terminate");
  if (!initialized_) return 0;
  StopPlayout();
  StopRecording();
  initialized_ = false;
  return 0;
}

void AudioDeviceIOS::UpdateAudioDevicebuffer() {
  if (!audio_device_buffer_) return;
  audio_device_buffer_->SetPlayoutSampleRate(static_cast<uint32_t>(playout_params_.sample_rate));
  audio_device_buffer_->SetPlayoutChannels(playout_params_.channels);
  audio_device_buffer_->SetRecordingSampleRate(static_cast<uint32_t>(record_params_.sample_rate));
  audio_device_buffer_->SetRecordingChannels(record_params_.channels);
}

// Picks the scene number in rising order of priority: the config flags, then the device volume
// type, then a wired headset, then media player mode. For example, with voip and interactive mode
// on and nothing overriding them, playout gets 1 and recording gets 0. Callers turn on the last
// two EnableInput options just for scene 0.
int AudioDeviceIOS::GetAudioSessionScene(bool for_recording) const {
  int scene;
  if (!config_.enable_voip_mode)
    scene = 1;
  else
    scene = (config_.is_interactive_mode && !for_recording) ? 1 : 0;
  // Volume types 2 and 1 force the scene whatever the config says. The headset is looked at only
  // when neither of them is set, so an explicit volume type wins over it.
  if (device_volume_type_ == 2)
    scene = 0;
  else if (device_volume_type_ == 1)
    scene = 1;
  else if (IsHighQualityWiredHeadset())
    scene = 1;
  // Tested last so that it beats every choice above, but for playout alone: a recording scene is
  // not affected by media player mode.
  if (config_.enable_media_player_mode && !for_recording) return 2;
  return scene;
}

// Code 3 is what UpdateAudioSessionPortInfo stores for a headphones output. The answer is
// therefore as fresh as the last port update, and callers that need the current route must run
// that update first.
bool AudioDeviceIOS::IsHighQualityWiredHeadset() const {
  return config_.enable_high_quality_with_wired_headset &&
         Props().GetInt(true, rtc::kPropSpeakerPortType, 0) == 3;
}

// Replaces the unit. The old one is destroyed before the new one is made, so two never exist
// together. On failure audio_unit_ is left null, which the rest of the class tests for before
// using it.
bool AudioDeviceIOS::CreateAudioUnit() {
  audio_unit_.reset();
  audio_unit_ = std::make_unique<VoiceProcessingAudioUnit>(this);
  // With an external recorder the microphone is not opened here. The flag has to be cleared before
  // the scene is chosen, as both the scene and the input setting depend on it.
  if (config_.use_external_audio_recorder) mic_in_use_ = false;
  const int scene = GetAudioSessionScene(mic_in_use_);
  audio_unit_->EnableInput(mic_in_use_, scene == 0, scene == 0);
  if (!audio_unit_->Init()) {
    audio_unit_.reset();
    return false;
  }
  return true;
}

// Setup is shared with InitRecording: if that has already succeeded, this only records the request
// and returns 0. The request flag stays set on failure too, so a later UpdateAudioUnit still sees
// that playout is wanted.
int32_t AudioDeviceIOS::InitPlayout() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  ENTRY_LOG("InitPlayout");
  playout_requested_ = 1;
  Props().SetInt(true, rtc::kPropSpeakerErrorCode, 0);
  if (audio_initialized_ || InitPlayOrRecord()) {
    audio_initialized_ = true;
    return 0;
  }
  DEVICE_LOG(kLogError, "InitPlayout") << "InitPlayOrRecord failed for InitPlayout!";
  // A failure during a microphone interruption is reported as the device being occupied. Other
  // failures leave the error code at the 0 written above, and the caller has just the -1 to go by.
  if (Props().GetBool(true, rtc::kPropMicInterrupt, false))
    Props().SetInt(true, rtc::kPropSpeakerErrorCode, kAdmErrDeviceOccupied);
  return -1;
}

int32_t AudioDeviceIOS::InitRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  ENTRY_LOG("InitRecording");
  record_requested_ = 1;
  // Must be set before InitPlayOrRecord, since CreateAudioUnit reads it to enable input and the
  // session scene is chosen from it. If playout has already set everything up, the input is
  // enabled later by StartRecording.
  mic_in_use_ = true;
  Props().SetInt(true, rtc::kPropMicErrorCode, 0);
  if (audio_initialized_ || InitPlayOrRecord()) {
    audio_initialized_ = true;
    return 0;
  }
  DEVICE_LOG(kLogError, "InitRecording") << "InitPlayOrRecord failed for InitRecording!";
  if (Props().GetBool(true, rtc::kPropMicInterrupt, false))
    Props().SetInt(true, rtc::kPropMicErrorCode, kAdmErrDeviceOccupied);
  return -1;
}

// Builds the whole stack in a fixed order: unit, session configuration, session activation,
// buffers, then unit initialization with the rates the session really gave. The session lock is
// taken by hand, so every return after it has to unlock first.
bool AudioDeviceIOS::InitPlayOrRecord() {
  ENTRY_LOG("InitPlayOrRecord");
  // The port codes must be refreshed before the headset test on the next line, which reads them
  // back from the property database.
  UpdateAudioSessionPortInfo();
  hq_headset_active_ = IsHighQualityWiredHeadset();
  if (!CreateAudioUnit()) return false;
  // Saves the app's own session configuration so that ShutdownPlayOrRecord can restore it. During
  // a reset that restore was skipped, so the current configuration may be the one set here; saving
  // it would overwrite the app's settings with ours.
  if (!is_resetting_) {
    RTCAudioSessionConfiguration::setUserConfiguration(
        RTCAudioSessionConfiguration::currentConfiguration());
    auto config = std::make_shared<RTCAudioSessionConfiguration>();
    config->outputNumberOfChannels = config_.enable_stereo_render ? 2 : 1;
    config->inputNumberOfChannels = config_.enable_stereo_capture ? 2 : 1;
    RTCAudioSessionConfiguration::setRtCoreConfiguration(config);
  }
  auto session = RTCAudioSession::sharedInstance();
  session->pushDelegate(session_adapter_);
  // Picks up an interruption that began before the delegate was registered and for which no event
  // would arrive.
  interrupted_ = session->isInterrupted();
  session->lockForConfiguration();
  RTCAudioError error;
  if (!session->beginRtCoreSession(&error)) {
    session->unlockForConfiguration();
    DEVICE_LOG(kLogError, "InitPlayOrRecord")
        << "Failed to begin RtCore session: " << error.description;
    return false;
  }
  session->updateAudioSessionConfigurationWithScene(GetAudioSessionScene(mic_in_use_));
  if (!session->canPlayOrRecord()) {
    session->unlockForConfiguration();
    return false;
  }
  // ConfigureAudioSession also returns false when the session was configured earlier. Setup is
  // given up only if the session is not active either.
  if (!ConfigureAudioSession() && !session->isActive()) {
    session->unlockForConfiguration();
    return false;
  }
  // Has to come before Initialize, because it replaces the preferred rates and channel counts with
  // the ones passed on the next line.
  SetupAudioBuffersForActiveAudioSession();
  audio_unit_->Initialize(record_params_.sample_rate, record_params_.channels,
                          playout_params_.sample_rate, playout_params_.channels);
  session->unlockForConfiguration();
  return true;
}

// Returns true only when this call did the configuring; false means either that it was already
// done or that it failed. Callers tell the two apart with isActive().
bool AudioDeviceIOS::ConfigureAudioSession() {
  if (session_configured_) {
    DEVICE_LOG(kLogWarning, "ConfigureAudioSession") << "Audio session already configured.";
    return false;
  }
  auto session = RTCAudioSession::sharedInstance();
  bool ok;
  {
    ConfigurationLock lock(session.get());
    ok = session->configureRtCoreSession(nullptr);
  }
  if (ok) {
    session_configured_ = true;
    DEVICE_LOG(kLogInfo, "ConfigureAudioSession") << "Configured audio session.";
  } else {
    DEVICE_LOG(kLogInfo, "ConfigureAudioSession") << "Failed to configure audio session.";
  }
  // Runs whether or not configuring worked, so that the speaker setting and the stored port
  // information match the route the session has now.
  UpdateSpeakerStats();
  UpdateAudioSessionPortInfo();
  return ok;
}

// The flag guards against undoing the configuration twice: UpdateAudioUnit may have unconfigured
// the session already when ShutdownPlayOrRecord gets here.
void AudioDeviceIOS::UnconfigureAudioSession() {
  if (!session_configured_) {
    DEVICE_LOG(kLogWarning, "UnconfigureAudioSession") << "Audio session already unconfigured.";
    return;
  }
  auto session = RTCAudioSession::sharedInstance();
  ConfigurationLock lock(session.get());
  session->unconfigureRtCoreSession(nullptr);
  session_configured_ = false;
  DEVICE_LOG(kLogInfo, "UnconfigureAudioSession") << "Unconfigured audio session.";
}

void AudioDeviceIOS::ShutdownPlayOrRecord() {
  ENTRY_LOG("ShutdownPlayOrRecord");
  if (audio_unit_) {
    audio_unit_->Stop();
    audio_unit_.reset();  // stops the I/O thread before anything it uses goes
  }
  auto session = RTCAudioSession::sharedInstance();
  session->removeDelegate(session_adapter_);
  session->lockForConfiguration();
  // The app's saved configuration is put back only on a real stop. A reset opens the session again
  // at once, so it keeps our configuration, which StartRecording and
  // SetupAudioBuffersForActiveAudioSession read again.
  if (!is_resetting_) {
    session->resetConfigurationCategory(*RTCAudioSessionConfiguration::userConfiguration(), false,
                                        nullptr);
    RTCAudioSessionConfiguration::setRtCoreConfiguration(nullptr);
  }
  UnconfigureAudioSession();
  session->endRtCoreSession(nullptr);
  session->unlockForConfiguration();
  RTCAudioSession::freeInstance();
}

// Takes the real sample rate and buffer duration from the active session and rebuilds everything
// sized by them. The callbacks use fine_buffer_ and the parameters without a lock, so call this
// only while the unit is not started.
void AudioDeviceIOS::SetupAudioBuffersForActiveAudioSession() {
  auto session = RTCAudioSession::sharedInstance();
  const double sr = session->sampleRate();
  const double dur = session->IOBufferDuration();
  DEVICE_LOG(kLogInfo, "SetupAudioBuffersForActiveAudioSession") << session->description();
  auto config = RTCAudioSessionConfiguration::rtCoreConfiguration();
  if (config->sampleRate != sr) {
    DEVICE_LOG(kLogWarning, "SetupAudioBuffersForActiveAudioSession")
        << "Unable to set the preferred sample rate";
  }
  const auto rate = static_cast<int32_t>(sr);
  // Adding 0.5 rounds to the nearest frame. For example, 48000 Hz with a duration of 0.021333 s
  // gives 1023.98, which plain truncation would turn into 1023 rather than 1024.
  const auto frames = static_cast<size_t>(rate * dur + 0.5);
  const auto out = static_cast<size_t>(config->outputNumberOfChannels);
  const auto in = static_cast<size_t>(config->inputNumberOfChannels);
  playout_params_ = {rate, out, frames, static_cast<size_t>(rate / 100)};
  record_params_ = {rate, in, frames, static_cast<size_t>(rate / 100)};
  // Odd values are logged but still stored. With a zero rate or no output channels the
  // FineAudioBuffer has an empty 10 ms block and fills playout requests with silence.
  if (frames == 0 || rate < 1 || out == 0) {
    DEVICE_LOG(kLogWarning, "SetupAudioBuffersForActiveAudioSession")
        << "playout param abnormal, sr:" << rate << "ch:" << out << "du:" << dur;
  }
  if (frames == 0 || rate < 1 || in == 0) {
    DEVICE_LOG(kLogWarning, "SetupAudioBuffersForActiveAudioSession")
        << "record param abnormal, sr:" << rate << "ch:" << in << "du:" << dur;
  }
  // The device buffer needs the new channel counts first: the FineAudioBuffer constructor reads
  // them to work out its block sizes, and later stops delivering recorded data if the recording
  // count differs.
  UpdateAudioDevicebuffer();
  fine_buffer_.reset();
  if (audio_device_buffer_) {
    // Starting capacity in bytes for two device buffers of 16-bit samples: 1024 mono frames give
    // 1024 * 2 * 1 * 2 = 4096. It is no hard limit, as the caches grow when a request needs more.
    fine_buffer_ = std::make_unique<FineAudioBuffer>(audio_device_buffer_, rate,
                                                     frames * 2 * playout_params_.channels * 2);
  }
}

// Starts the unit only if recording has not done so. When recording already runs, the unit is live
// and setting is_playing_ is enough to make OnGetPlayoutData switch from silence to real data. On
// failure is_playing_ is left unchanged and -1 is returned.
int32_t AudioDeviceIOS::StartPlayout() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  ENTRY_LOG("StartPlayout");
  // Drops audio left from an earlier run so that it is not played now. The audio thread may be
  // inside the buffer, so this only raises a flag that its next pull acts on.
  if (fine_buffer_) fine_buffer_->ClearPlayoutCache();
  playout_requested_ = 1;
  Props().SetInt(true, rtc::kPropSpeakerErrorCode, 0);
  if (is_recording_ == 0 && audio_unit_ &&
      audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitialized) {
    const platform::OSStatus err = audio_unit_->Start();
    if (err != 0) {
      DEVICE_LOG(kLogError, "StartPlayout") << "StartPlayout failed to start audio unit:" << err;
      const bool background = Props().GetBool(true, rtc::kPropAppBackground, false);
      const bool interrupt = Props().GetBool(true, rtc::kPropMicInterrupt, false);
      // The background code needs both a cannot-start error and the app being in the background.
      // The same error in the foreground falls through to the interruption test, and if that fails
      // too the error code stays 0.
      if ((err == platform::kAudioSessionErrorCannotStartPlaying ||
           err == platform::kAudioSessionErrorCannotStartRecording) &&
          background) {
        Props().SetInt(true, rtc::kPropSpeakerErrorCode, kAdmErrBackgroundStart);
        DEVICE_LOG(kLogError, "StartPlayout") << "StartPlayout failed, kAdmErrBackgroundStart";
      } else if (interrupt) {
        Props().SetInt(true, rtc::kPropSpeakerErrorCode, kAdmErrDeviceOccupied);
        DEVICE_LOG(kLogError, "StartPlayout") << "StartPlayout failed, kAdmErrDeviceOccupied";
      }
      return -1;
    }
    DEVICE_LOG(kLogInfo, "StartPlayout") << "Voice-Processing I/O audio unit is now started";
  }
  // Reset before is_playing_ goes up, because the callback starts counting as soon as it sees that
  // flag.
  playout_callback_count_ = 0;
  is_playing_ = 1;
  UpdateMediaVolume();
  return 0;
}

int32_t AudioDeviceIOS::StopPlayout() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  ENTRY_LOG("StopPlayout");
  // Cleared even when the early return below is taken, so that UpdateAudioUnit does not bring
  // playout back after a stop.
  playout_requested_ = 0;
  if (!audio_initialized_ || is_playing_ == 0) return 0;
  // The unit and session are shared, so they are closed only if recording is not using them.
  // Clearing audio_initialized_ makes the next InitPlayout or InitRecording build them anew.
  if (is_recording_ == 0) {
    ShutdownPlayOrRecord();
    audio_initialized_ = false;
  }
  is_playing_ = 0;
  const int64_t glitches = glitch_count_.load();
  // For example, 5000 callbacks and 2 glitches give 2500. Without glitches the top of the
  // histogram range is used, which also avoids dividing by zero.
  const int average =
      glitches > 0 ? static_cast<int>(playout_callback_count_.load() / glitches) : 100000;
  static histograms::Histogram* const histogram =
      histograms::GetCounts("RtCore.Audio.AveragePlayoutCallbacksBetweenGlitches", 1, 100000, 50);
  if (histogram) histograms::Add(histogram, average);
  DEVICE_LOG(kLogInfo, "StopPlayout")
      << "Average number of playout callbacks between glitches: " << average;
  return 0;
}

int32_t AudioDeviceIOS::StartRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  ENTRY_LOG("StartRecording");
  if (fine_buffer_) fine_buffer_->ClearRecordCache();
  record_requested_ = 1;
  if (!mic_in_use_) DEVICE_LOG(kLogError, "StartRecording") << "StartRecording, but not pub!";
  auto config = RTCAudioSessionConfiguration::rtCoreConfiguration();
  // A stereo or mono change needs new buffers and a newly initialized unit, which the reset
  // provides. The reset may call StartRecording again; by then the parameters have been copied
  // from this same configuration, so that inner call finds them equal and does not reset again.
  if (static_cast<size_t>(config->outputNumberOfChannels) != playout_params_.channels ||
      static_cast<size_t>(config->inputNumberOfChannels) != record_params_.channels) {
    DEVICE_LOG(kLogWarning, "StartRecording") << "parameters channel not match, reset first";
    const int32_t rc = ResetRecording();
    if (rc != 0) return rc;
  }
  mic_in_use_ = true;
  // The recording scene is applied before the unit starts or its input is enabled, and with
  // playout running it replaces the playout scene for both directions.
  UpdateAudioSessionScene(GetAudioSessionScene(true));
  Props().SetInt(true, rtc::kPropMicErrorCode, 0);
  Props().SetInt(true, rtc::kPropSpeakerErrorCode, 0);
  platform::OSStatus err = 0;
  // An idle, initialized unit is simply started. Otherwise the unit is normally in use by playout,
  // and input is switched on in place by the other branch, so playout need not be stopped by this
  // method.
  if (is_playing_ == 0 && audio_unit_ &&
      audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitialized) {
    err = audio_unit_->Start();
    if (err == 0) {
      DEVICE_LOG(kLogInfo, "StartRecording") << "Voice-Processing I/O audio unit is now started";
      is_recording_ = 1;
      return 0;
    }
    DEVICE_LOG(kLogError, "StartRecording") << "StartRecording failed to start audio unit:" << err;
  } else {
    DEVICE_LOG(kLogInfo, "StartRecording")
        << "StartRecording, current is playing, should restart audio unit.";
    const int scene = GetAudioSessionScene(true);
    err = audio_unit_ ? audio_unit_->EnableInput(true, scene == 0, scene == 0) : 0;
    UpdateSpeakerStats();
    if (err == 0) {
      is_recording_ = 1;
      return 0;
    }
    DEVICE_LOG(kLogError, "StartRecording") << "StartRecording failed to EnableInput:" << err;
  }
  const bool background = Props().GetBool(true, rtc::kPropAppBackground, false);
  const bool interrupt = Props().GetBool(true, rtc::kPropMicInterrupt, false);
  // Errors are written to both the microphone and the speaker code, since one unit serves both
  // directions.
  if ((err == platform::kAudioSessionErrorCannotStartPlaying ||
       err == platform::kAudioSessionErrorCannotStartRecording) &&
      background) {
    Props().SetInt(true, rtc::kPropMicErrorCode, kAdmErrBackgroundStart);
    Props().SetInt(true, rtc::kPropSpeakerErrorCode, kAdmErrBackgroundStart);
    DEVICE_LOG(kLogError, "StartRecording") << "StartRecording failed, kAdmErrBackgroundStart";
  } else if (interrupt) {
    Props().SetInt(true, rtc::kPropMicErrorCode, kAdmErrDeviceOccupied);
    Props().SetInt(true, rtc::kPropSpeakerErrorCode, kAdmErrDeviceOccupied);
    DEVICE_LOG(kLogError, "StartRecording") << "StartRecording failed, kAdmErrDeviceOccupied";
  }
  return -1;
}

int32_t AudioDeviceIOS::StopRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  ENTRY_LOG("StopRecording");
  record_requested_ = 0;
  if (!audio_initialized_ || is_recording_ == 0) return 0;
  if (is_playing_ == 0) {
    ShutdownPlayOrRecord();
    audio_initialized_ = false;
  }
  // Cleared before the unit is changed, so that OnDeliverRecordedData no longer renders or pushes
  // data while the input is being switched off.
  is_recording_ = 0;
  // Playout goes on alone: the session moves back to the playout scene, and the speaker is put
  // back to its target in case the scene change moved it.
  if (is_playing_ != 0) {
    UpdateAudioSessionScene(GetAudioSessionScene(false));
    UpdateSpeakerStats();
  }
  mic_in_use_ = false;
  // Input is turned off on the live unit, with the options of the playout scene, so that the
  // microphone is released while playout keeps its unit.
  if (is_playing_ != 0 && audio_unit_) {
    DEVICE_LOG(kLogInfo, "StopRecording")
        << "StopRecording, current is playing, should restart audio unit.";
    const int scene = GetAudioSessionScene(false);
    audio_unit_->EnableInput(false, scene == 0, scene == 0);
  }
  return 0;
}

void AudioDeviceIOS::UpdateAudioSessionScene(int scene) {
  auto session = RTCAudioSession::sharedInstance();
  ConfigurationLock lock(session.get());
  session->configureAudioSessionWithScene(scene, nullptr);
}

// Nothing is measured: this is the same constant that OnDeliverRecordedData passes along with
// recorded blocks for both directions.
int32_t AudioDeviceIOS::PlayoutDelay(uint16_t* delay_ms) const {
  *delay_ms = kFixedDelayMs;
  return 0;
}

int32_t AudioDeviceIOS::RecordingDelay(uint16_t* delay_ms) const {
  *delay_ms = kFixedDelayMs;
  return 0;
}

// Until the session has been set up these are the provisional values from Init, with no frames per
// buffer.
int32_t AudioDeviceIOS::GetPlayoutAudioParameters(AudioParameters* params) const {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  *params = playout_params_;
  return 0;
}

int32_t AudioDeviceIOS::GetRecordAudioParameters(AudioParameters* params) const {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  *params = record_params_;
  return 0;
}

int32_t AudioDeviceIOS::SetAudioSessionOperationRestriction(int32_t restriction) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  if (restriction < 0) {
    DEVICE_LOG(kLogError, "SetAudioSessionOperationRestriction") << "restriction beyond boundary";
    return -1;
  }
  return RTCAudioSession::sharedInstance()->setAudioSessionOperationRestriction(restriction);
}

// The type influences GetAudioSessionScene, so whatever is running is restarted to take on the new
// scene. With nothing running the reset returns 0 at once and the type is used at the next setup.
int32_t AudioDeviceIOS::SetDeviceVolumeType(int32_t type) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  if (type == device_volume_type_) return 0;
  device_volume_type_ = type;
  return ResetRecording();
}

// Loudspeaker routing, route information and output volume.

int32_t AudioDeviceIOS::SetLoudspeakerStatus(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  // Stored before the attempt and kept if it fails, so that the next UpdateSpeakerStats tries
  // again.
  speaker_target_ = enable;
  auto session = RTCAudioSession::sharedInstance();
  ConfigurationLock lock(session.get());
  return session->enableSpeaker(enable) ? 0 : -1;
}

int32_t AudioDeviceIOS::GetLoudspeakerStatus(bool* enabled) const {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  *enabled = RTCAudioSession::sharedInstance()->isSpeakerEnabled();
  return 0;
}

// Sets the wish alone and leaves the route as it is. UpdateSpeakerStats applies it later, for
// instance when the session is configured or its route configuration changes.
int32_t AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  speaker_target_ = enable;
  return 0;
}

// With a headset or other external output connected this returns 0 without touching the route or
// the stored target, so the request is not remembered for when the device is unplugged.
int32_t AudioDeviceIOS::EnableSpeakerphone(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  return CanChangeSpeakerStats() ? SetLoudspeakerStatus(enable) : 0;
}

// Unlike SetLoudspeakerStatus this leaves speaker_target_ alone, so a later UpdateSpeakerStats can
// move the route back to the stored target.
int32_t AudioDeviceIOS::ResetSpeakerphone(bool enable) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  if (!CanChangeSpeakerStats()) return 0;
  auto session = RTCAudioSession::sharedInstance();
  ConfigurationLock lock(session.get());
  return session->resetSpeaker(enable) ? 0 : -1;
}

// One external output is enough to refuse the change, so that audio is not pulled away from the
// user's headset. A route without outputs allows it.
bool AudioDeviceIOS::CanChangeSpeakerStats() {
  for (const auto& port : RTCAudioSession::sharedInstance()->currentRoute().outputs) {
    if (IsExternalOutput(port.port_type)) {
      DEVICE_LOG(kLogInfo, "CanChangeSpeakerStats") << port.port_type << " " << port.port_name;
      return false;
    }
  }
  return true;
}

// Brings the route back to speaker_target_ after anything that may have moved it. The session is
// touched only if the two differ, which spares a needless route change.
void AudioDeviceIOS::UpdateSpeakerStats() {
  if (!CanChangeSpeakerStats()) return;
  bool current = false;
  GetLoudspeakerStatus(&current);
  DEVICE_LOG(kLogInfo, "UpdateSpeakerStats")
      << "UpdateSpeakerStats target:" << speaker_target_ << " current:" << current << ",";
  if (speaker_target_ != current) SetLoudspeakerStatus(speaker_target_);
}

// Publishes the current route as numbers and names. Inputs are 0 built-in, 1 Bluetooth, 2 USB and
// 3 headset; outputs use the same 1 to 3, then 4 for the receiver and 5 for the speaker. With
// several ports the last one's name is stored, and an unlisted type keeps the code found so far.
// An empty route stores 0 and an empty name.
void AudioDeviceIOS::UpdateAudioSessionPortInfo() {
  const platform::AudioRouteDescription route = RTCAudioSession::sharedInstance()->currentRoute();
  int in_code = 0, out_code = 0;
  std::string in_name, out_name;
  for (const auto& p : route.inputs) {
    const std::string& t = p.port_type;
    if (t == platform::kAudioSessionPortBuiltInMic)
      in_code = 0;
    else if (t == platform::kAudioSessionPortBluetoothA2DP ||
             t == platform::kAudioSessionPortBluetoothLE ||
             t == platform::kAudioSessionPortBluetoothHFP)
      in_code = 1;
    else if (t == platform::kAudioSessionPortUSBAudio)
      in_code = 2;
    else if (t == platform::kAudioSessionPortHeadsetMic)
      in_code = 3;
    in_name = p.port_name;
    DEVICE_LOG(kLogInfo, "UpdateAudioSessionPortInfo")
        << "CurrentPort type:" << in_code << " , " << t << ", " << p.port_name
        << ", isMicrophone: 1";
  }
  for (const auto& p : route.outputs) {
    const std::string& t = p.port_type;
    if (t == platform::kAudioSessionPortBluetoothA2DP ||
        t == platform::kAudioSessionPortBluetoothLE || t == platform::kAudioSessionPortBluetoothHFP)
      out_code = 1;
    else if (t == platform::kAudioSessionPortUSBAudio)
      out_code = 2;
    else if (t == platform::kAudioSessionPortHeadphones)
      out_code = 3;
    else if (t == platform::kAudioSessionPortBuiltInReceiver)
      out_code = 4;
    else if (t == platform::kAudioSessionPortBuiltInSpeaker)
      out_code = 5;
    out_name = p.port_name;
    DEVICE_LOG(kLogInfo, "UpdateAudioSessionPortInfo")
        << "CurrentPort type:" << out_code << ", " << t << ", " << p.port_name
        << ", isMicrophone: 0";
  }
  Props().SetInt(true, rtc::kPropMicPortType, in_code);
  Props().SetString(true, rtc::kPropMicPortName, StdStringFromPlatformString(in_name.c_str()));
  Props().SetInt(true, rtc::kPropSpeakerPortType, out_code);
  Props().SetString(true, rtc::kPropSpeakerPortName, StdStringFromPlatformString(out_name.c_str()));
}

// Raises a too-low output volume and does not lower it. The threshold in tenths applies to the
// first call alone, and that chance is used up even if nothing is changed: with threshold 3 and
// volume 0.2 the target is 3, so the volume becomes 0.3. Values outside 1 to 10 turn this off.
void AudioDeviceIOS::UpdateMediaVolume() {
  const bool first = !volume_raised_;
  volume_raised_ = true;
  const int32_t threshold = config_.min_volume_threshold;
  auto session = RTCAudioSession::sharedInstance();
  int32_t target = 0;
  if (first && threshold >= 1 && threshold <= 10 &&
      session->mode() != platform::kAudioSessionModeVoiceChat &&
      session->outputVolume() < threshold * 0.1f) {
    // Later calls come from volume changes, including any caused by the write below. With
    // calibration on they lift a volume under 0.1 to exactly 0.1, which is no longer below the
    // limit, so the adjustment does not repeat itself.
    target = threshold;
  } else if (config_.enable_volume_calibration && session->outputVolume() < 0.1f) {
    target = 1;
  } else {
    return;
  }
  DEVICE_LOG(kLogInfo, "UpdateMediaVolume") << "Update media volume to: " << target;
  // No system volume view here: the platform session's output volume is set directly.
  session->session()->SetOutputVolume(target * 0.1f);
}

// Session events.

void AudioDeviceIOS::PostToThread(const char* poster, uint32_t id, rtc::MessageData* data) {
  // Takes ownership of the payload: it travels with the message and is freed in OnMessage, or here
  // when there is no thread to post to.
  if (!thread_) {
    delete data;
    return;
  }
  thread_->Post(rtc::Location(poster, kSourceFile), this, id, data);
}

void AudioDeviceIOS::OnInterruptionBegin() { PostToThread("OnInterruptionBegin", 0); }

// While the interrupt property is still set, the end is handled a second later instead of at once.
// BeginReset also calls this to recover when the property is set and something is marked as
// running. UpdateAudioUnit clears the property after a successful start.
void AudioDeviceIOS::OnInterruptionEnd() {
  if (Props().GetBool(true, rtc::kPropMicInterrupt, false)) {
    DEVICE_LOG(kLogInfo, "OnInterruptionEnd")
        << "Did not received Interruption ended notification, wait 1000ms. ";
    if (thread_) {
      thread_->PostDelayed(rtc::Location("OnInterruptionEnd", kSourceFile), 1000, this,
                           kMessageInterruptionEnd, nullptr);
    }
    return;
  }
  PostToThread("OnInterruptionEnd", kMessageInterruptionEnd);
}

void AudioDeviceIOS::OnValidRouteChange(int route_type) {
  PostToThread("OnValidRouteChange", kMessageValidRouteChange,
               new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnDeviceChange(int route_type) {
  PostToThread("OnDeviceChange", kMessageDeviceChange, new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnCanPlayOrRecordChange(bool can_play_or_record) {
  PostToThread("OnCanPlayOrRecordChange", kMessageCanPlayOrRecordChange,
               new rtc::TypedMessageData<bool>(can_play_or_record));
}

void AudioDeviceIOS::OnChangedOutputVolume() {
  PostToThread("OnChangedOutputVolume", kMessageOutputVolumeChange);
}

void AudioDeviceIOS::OnRouteConfigurationChange(int route_type) {
  PostToThread("OnRouteConfigurationChange", kMessageRouteConfigurationChange,
               new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnMediaServerReset() {
  PostToThread("OnMediaServerReset", kMessageMediaServerReset);
}

void AudioDeviceIOS::OnMessage(rtc::Message* msg) {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  // The payload is owned from here on and freed on every path, unknown ids included; clearing
  // pdata keeps others from freeing it again. Each cast below must name the type that the matching
  // On... method posted: bool for the play-or-record change, int for the route messages.
  std::unique_ptr<rtc::MessageData> data(msg->pdata);
  msg->pdata = nullptr;
  switch (msg->message_id) {
    case kMessageInterruptionBegin:
      HandleInterruptionBegin();
      break;
    case kMessageInterruptionEnd:
      HandleInterruptionEnd();
      break;
    case kMessageValidRouteChange:
      HandleValidRouteChange(static_cast<rtc::TypedMessageData<int>*>(data.get())->data());
      break;
    case kMessageDeviceChange:
      HandleDeviceChange(static_cast<rtc::TypedMessageData<int>*>(data.get())->data());
      break;
    case kMessageCanPlayOrRecordChange:
      HandleCanPlayOrRecordChange(static_cast<rtc::TypedMessageData<bool>*>(data.get())->data());
      break;
    case kMessagePlayoutGlitchDetected:
      HandlePlayoutGlitchDetected();
      break;
    case kMessageOutputVolumeChange:
      HandleOutputVolumeChange();
      break;
    case kMessageRouteConfigurationChange:
      HandleRouteConfigurationChange(static_cast<rtc::TypedMessageData<int>*>(data.get())->data());
      break;
    case kMessageMediaServerReset:
      HandleMediaServerReset();
      break;
    default:
      break;
  }
}

// Stops a running unit but keeps it, along with the request and running flags, so that
// HandleInterruptionEnd can restart what was active. While interrupted_ is set, unit updates,
// sample rate changes and resets are ignored.
void AudioDeviceIOS::HandleInterruptionBegin() {
  DEVICE_LOG(kLogInfo, "HandleInterruptionBegin")
      << "Interruption begin. IsInterrupted changed from " << interrupted_.load() << " to 1.";
  if (audio_unit_ && audio_unit_->GetState() == VoiceProcessingAudioUnit::kStarted) {
    DEVICE_LOG(kLogInfo, "HandleInterruptionBegin")
        << "Stopping the audio unit due to interruption begin.";
    if (!audio_unit_->Stop()) {
      DEVICE_LOG(kLogError, "HandleInterruptionBegin")
          << "Failed to stop the audio unit for interruption begin.";
    }
  }
  interrupted_ = true;
  if (audio_device_buffer_)
    audio_device_buffer_->ReportAudioDeviceEvent(kAdmEventInterruptionBegin, 0, 0);
}

void AudioDeviceIOS::HandleInterruptionEnd() {
  DEVICE_LOG(kLogInfo, "HandleInterruptionEnd")
      << "Interruption ended. IsInterrupted changed from " << interrupted_.load()
      << " to 0. Updating audio unit state.";
  // Has to be cleared before the update on the next line, which returns at once while an
  // interruption is marked.
  interrupted_ = false;
  UpdateAudioUnit(RTCAudioSession::sharedInstance()->canPlayOrRecord());
  if (audio_device_buffer_)
    audio_device_buffer_->ReportAudioDeviceEvent(kAdmEventInterruptionEnd, 0, 0);
}

// Tells the listener about a route type only when it differs from the last one. The type is
// remembered even without a listener, so one set later is not told about the route already in
// place.
void AudioDeviceIOS::NotifyRouteType(int route_type) {
  if (route_type != last_route_type_ && event_listener_) {
    event_listener_->OnAudioDeviceChanged(route_type);
    event_listener_->IOSAudioRouteChangeCallback(route_type);
  }
  last_route_type_ = route_type;
}

void AudioDeviceIOS::HandleValidRouteChange(int route_type) {
  const int64_t start = Now();
  UpdateAudioSessionPortInfo();
  auto session = RTCAudioSession::sharedInstance();
  DEVICE_LOG(kLogInfo, "HandleValidRouteChange") << session->description();
  HandleSampleRateChange(static_cast<float>(session->sampleRate()));
  // The first route change is not reported to the device buffer as an event, though the listener
  // below still hears of it. Later ones carry the milliseconds spent on the port update and the
  // sample rate handling.
  if (first_route_change_) {
    first_route_change_ = false;
  } else if (audio_device_buffer_) {
    audio_device_buffer_->ReportAudioDeviceEvent(kAdmEventPlayoutRouteChanged, 0,
                                                 static_cast<uint64_t>(Now() - start));
  }
  NotifyRouteType(route_type);
}

void AudioDeviceIOS::HandleDeviceChange(int route_type) {
  const int64_t start = Now();
  UpdateAudioSessionPortInfo();
  auto session = RTCAudioSession::sharedInstance();
  DEVICE_LOG(kLogInfo, "HandleDeviceChange") << session->description();
  HandleSampleRateChange(static_cast<float>(session->sampleRate()));
  if (audio_device_buffer_) {
    const auto elapsed = static_cast<uint64_t>(Now() - start);
    audio_device_buffer_->ReportAudioDeviceEvent(kAdmEventPlayoutRouteChanged, 0, elapsed);
    audio_device_buffer_->ReportAudioDeviceEvent(kAdmEventRecordDeviceChanged, 0, elapsed);
  }
  // The headset affects the scene, so the audio is restarted on each device change while such a
  // headset is in place and once more when it goes away. The test relies on the port update made
  // at the top of this method.
  if (IsHighQualityWiredHeadset()) {
    hq_headset_active_ = true;
    ResetRecording();
  } else if (hq_headset_active_) {
    hq_headset_active_ = false;
    ResetRecording();
  }
  NotifyRouteType(route_type);
}

void AudioDeviceIOS::HandleCanPlayOrRecordChange(bool can_play_or_record) {
  DEVICE_LOG(kLogInfo, "HandleCanPlayOrRecordChange")
      << "Handling CanPlayOrRecord change to: " << can_play_or_record;
  UpdateAudioUnit(can_play_or_record);
}

void AudioDeviceIOS::HandleOutputVolumeChange() {
  DEVICE_LOG(kLogInfo, "HandleOutputVolumeChange") << "Output volume change detected.";
  // Remembered so that glitches caused by the volume change itself are left out of the count.
  last_volume_change_ms_ = Now();
  UpdateMediaVolume();
}

void AudioDeviceIOS::HandleRouteConfigurationChange(int route_type) {
  DEVICE_LOG(kLogInfo, "HandleRouteConfigurationChange") << "Route Configuration change detected.";
  UpdateSpeakerStats();
  NotifyRouteType(route_type);
}

void AudioDeviceIOS::HandleMediaServerReset() {
  DEVICE_LOG(kLogInfo, "HandleMediaServerReset") << "Media Server reset detected.";
  // Either reset stops both directions and restarts those that ran, so one call is enough even
  // when both were active.
  if (is_recording_ != 0)
    ResetRecording();
  else if (is_playing_ != 0)
    ResetPlayout();
}

// Moves the unit to the state that the permission and the request flags ask for. For example,
// losing permission while started stops, uninitializes and unconfigures; when permission returns,
// the uninitialized case configures the session, rebuilds the buffers, initializes and starts
// again, since the request flags were kept.
void AudioDeviceIOS::UpdateAudioUnit(bool can_play_or_record) {
  static const char kFunc[] = "UpdateAudioUnit";
  DEVICE_LOG(kLogInfo, kFunc) << "Updating audio unit state. CanPlayOrRecord=" << can_play_or_record
                              << " IsInterrupted=" << interrupted_.load();
  if (interrupted_) {
    DEVICE_LOG(kLogInfo, kFunc) << "Ignoring audio unit update due to interruption.";
    return;
  }
  if (!audio_initialized_ && !record_requested_ && !playout_requested_) {
    DEVICE_LOG(kLogInfo, kFunc) << "Ignoring audio unit update due to audio is not initialized.";
    return;
  }
  if (!audio_unit_) {
    DEVICE_LOG(kLogInfo, kFunc) << "Ignoring audio unit update due to instance not created.";
    return;
  }
  bool start = false, uninitialize = false;
  switch (audio_unit_->GetState()) {
    case VoiceProcessingAudioUnit::kInitRequired:
      DEVICE_LOG(kLogInfo, kFunc) << "VPAU state: InitRequired";
      return;
    case VoiceProcessingAudioUnit::kUninitialized: {
      DEVICE_LOG(kLogInfo, kFunc) << "VPAU state: Uninitialized";
      if (!can_play_or_record) return;
      const bool should_start = playout_requested_ || record_requested_;
      DEVICE_LOG(kLogInfo, kFunc) << "Initializing audio unit for UpdateAudioUnit";
      // As in InitPlayOrRecord, false may just mean already configured, so the session's active
      // state decides whether to go on.
      if (!ConfigureAudioSession() && !RTCAudioSession::sharedInstance()->isActive()) return;
      SetupAudioBuffersForActiveAudioSession();
      if (!audio_unit_->Initialize(record_params_.sample_rate, record_params_.channels,
                                   playout_params_.sample_rate, playout_params_.channels)) {
        DEVICE_LOG(kLogError, kFunc) << "Failed to initialize audio unit.";
        return;
      }
      audio_initialized_ = true;
      // With neither direction requested the unit is left initialized, ready for a later
      // StartPlayout or StartRecording to start it.
      if (!should_start) return;
      start = true;
      break;
    }
    case VoiceProcessingAudioUnit::kInitialized:
      DEVICE_LOG(kLogInfo, kFunc) << "VPAU state: Initialized";
      if (!can_play_or_record) {
        uninitialize = true;
      } else if (!playout_requested_ && !record_requested_) {
        return;
      } else {
        start = true;
      }
      break;
    case VoiceProcessingAudioUnit::kStarted:
      DEVICE_LOG(kLogInfo, kFunc) << "VPAU state: Started";
      if (can_play_or_record) return;
      DEVICE_LOG(kLogInfo, kFunc) << "Stopping audio unit for UpdateAudioUnit";
      if (!audio_unit_->Stop()) {
        DEVICE_LOG(kLogError, kFunc) << "Failed to stop audio unit.";
        return;
      }
      // Stopping alone is not enough when permission is lost: the unit is also uninitialized and
      // the session unconfigured below, which is what lets the next update configure it again.
      uninitialize = true;
      break;
  }
  if (start) {
    auto session = RTCAudioSession::sharedInstance();
    DEVICE_LOG(kLogInfo, kFunc) << "Starting audio unit for UpdateAudioUnit";
    DEVICE_LOG(kLogInfo, kFunc) << "before: " << session->description();
    // The scene and session configuration are set again before the start, as they may have changed
    // while the unit was down.
    UpdateAudioSessionScene(GetAudioSessionScene(mic_in_use_));
    ResetAudioSessionConfiguration();
    DEVICE_LOG(kLogInfo, kFunc) << "after: " << session->description();
    if (audio_unit_->Start() != 0) {
      DEVICE_LOG(kLogError, kFunc) << "Failed to start audio unit.";
      return;
    }
    // A successful start proves the interruption is over. Left set, the property would make
    // BeginReset skip resets and OnInterruptionEnd keep putting off its message.
    Props().SetBool(true, rtc::kPropMicInterrupt, false);
    // The running flags are raised only after the unit has started, and only for the directions
    // requested, so the callbacks do not handle data nobody asked for.
    if (record_requested_) is_recording_ = 1;
    if (playout_requested_) is_playing_ = 1;
  }
  if (uninitialize) {
    DEVICE_LOG(kLogInfo, kFunc) << "Uninitializing audio unit for UpdateAudioUnit";
    audio_unit_->Uninitialize();
    UnconfigureAudioSession();
  }
}

// Applies only while recording is requested; for playout alone it reports success without touching
// the session.
bool AudioDeviceIOS::ResetAudioSessionConfiguration() {
  if (!record_requested_) {
    DEVICE_LOG(kLogInfo, "ResetAudioSessionConfiguration")
        << "No need reset audio session configuration.";
    return true;
  }
  auto session = RTCAudioSession::sharedInstance();
  ConfigurationLock lock(session.get());
  const bool ok = session->resetAudioSessionConfiguration(nullptr);
  if (!ok) {
    DEVICE_LOG(kLogInfo, "ResetAudioSessionConfiguration")
        << "Failed to reset audio session configuration.";
  }
  return ok;
}

// The rate passed in is used for logging; decisions are based on what the session reports after
// its configuration has been reset. A unit that was not running is prepared for the new format but
// not started.
void AudioDeviceIOS::HandleSampleRateChange(float rate) {
  static const char kFunc[] = "HandleSampleRateChange";
  DEVICE_LOG(kLogInfo, kFunc) << Format("Handling sample rate change to %f.", rate);
  if (interrupted_) {
    DEVICE_LOG(kLogInfo, kFunc) << Format("Ignoring sample rate change to %f due to interruption.",
                                          rate);
    return;
  }
  // There is no initialized unit to adjust. If a direction is wanted, UpdateAudioUnit can
  // initialize an existing unit and will read the current rate while doing so.
  if (!audio_unit_ || audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitRequired ||
      audio_unit_->GetState() == VoiceProcessingAudioUnit::kUninitialized) {
    if (record_requested_ || playout_requested_) UpdateAudioUnit(true);
    return;
  }
  UpdateSpeakerStats();
  ResetAudioSessionConfiguration();
  auto session = RTCAudioSession::sharedInstance();
  const double session_rate = session->sampleRate();
  const auto frames = static_cast<size_t>(session->IOBufferDuration() * session_rate + 0.5);
  char text[320];
  std::snprintf(text, sizeof(text),
                "Handling playout sample rate change to: %f\n  Session sample rate: %f "
                "frames_per_buffer: %lu\n  ADM sample rate: %f frames_per_buffer: %lu",
                rate, session_rate, static_cast<unsigned long>(frames),
                static_cast<double>(playout_params_.sample_rate),
                static_cast<unsigned long>(playout_params_.frames_per_buffer));
  DEVICE_LOG(kLogInfo, kFunc) << text;
  // Both values must match for the work to be skipped: at an unchanged 48000 Hz, a move from 1024
  // to 512 frames still needs new buffers. Route changes that alter neither end here without a gap
  // in the audio.
  if (frames == playout_params_.frames_per_buffer &&
      std::fabs(playout_params_.sample_rate - session_rate) <= kEpsilon) {
    DEVICE_LOG(kLogInfo, kFunc) << "Ignoring sample rate change since audio parameters are intact.";
    return;
  }
  DEVICE_LOG(kLogInfo, kFunc) << "Stopping and uninitializing audio unit to adjust buffers.";
  // Read before Stop changes the state, because it decides further down whether to start again.
  const bool restart = audio_unit_->GetState() == VoiceProcessingAudioUnit::kStarted;
  if (restart) audio_unit_->Stop();
  if (audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitialized)
    audio_unit_->Uninitialize();
  SetupAudioBuffersForActiveAudioSession();
  // The stored rate is a whole number read from the session a second time, so it differs here if
  // the rate was fractional or changed in between. This is logged and the stored rate is used.
  if (std::fabs(playout_params_.sample_rate - session_rate) > kEpsilon) {
    DEVICE_LOG(kLogWarning, kFunc) << Format("Sample rate is tampered! before: %f, after: %f",
                                             session_rate, playout_params_.sample_rate);
  }
  if (!audio_unit_->Initialize(record_params_.sample_rate, record_params_.channels,
                               playout_params_.sample_rate, playout_params_.channels)) {
    DEVICE_LOG(kLogError, kFunc) << Format(
        "Failed to initialize the audio unit with sample rate: %f", playout_params_.sample_rate);
  } else if (restart && audio_unit_->Start() != 0) {
    DEVICE_LOG(kLogError, kFunc) << Format("Failed to start audio unit with sample rate: %f",
                                           playout_params_.sample_rate);
  } else {
    DEVICE_LOG(kLogInfo, kFunc) << "Successfully handled sample rate change.";
  }
}

// Shared start of ResetRecording/ResetPlayout (`name` only changes the log texts): returns
// false when the reset ends here with 0, otherwise both directions are stopped and marked to
// restart, with is_resetting_ set.
bool AudioDeviceIOS::BeginReset(const char* name, bool* was_playing, bool* was_recording) {
  RTC_LOG(kLogInfo) << "AudioDeviceIOS::" << name << " play:" << is_playing_.load()
                    << " record:" << is_recording_.load();
  if (is_playing_ == 0 && is_recording_ == 0) return false;
  if (Props().GetBool(true, rtc::kPropMicInterrupt, false)) {
    RTC_LOG(kLogInfo) << "AudioDeviceIOS::" << name
                      << ", did not received interruption end notification, try to recover. ";
    // The reset is replaced by the delayed end-of-interruption message, whose handler updates the
    // unit. The caller returns 0 although nothing has been restarted yet.
    OnInterruptionEnd();
    return false;
  }
  if (interrupted_) {
    RTC_LOG(kLogWarning) << "AudioDeviceIOS::" << name << ", Current is interrupt, skip reset";
    return false;
  }
  RTC_LOG(kLogInfo) << "AudioDeviceIOS::" << name << " begin...";
  *was_playing = is_playing_ != 0;
  *was_recording = is_recording_ != 0;
  // Set before the stops, so that ShutdownPlayOrRecord and the InitPlayOrRecord that follows leave
  // the session configurations in place. The caller has to clear it after its init call.
  is_resetting_ = 1;
  StopPlayout();
  StopRecording();
  // The stops above cleared the request flags. They are raised again so that an event arriving
  // before the restart is complete still finds both directions wanted.
  if (*was_playing) playout_requested_ = 1;
  if (*was_recording) record_requested_ = 1;
  return true;
}

int32_t AudioDeviceIOS::ResetRecording() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  bool was_playing = false;
  bool was_recording = false;
  if (!BeginReset("ResetRecording", &was_playing, &was_recording)) return 0;
  const int32_t init = InitRecording();
  // Cleared before the result is tested, so that a failed init does not leave later stops and
  // setups behaving as if a reset were going on.
  is_resetting_ = 0;
  if (init != 0) {
    RTC_LOG(kLogInfo) << "ResetRecording fail end...";
    return -1;
  }
  // Recording goes first and starts the idle unit; StartPlayout then finds is_recording_ set and
  // just marks playout as running. If recording fails, playout is still tried, and either failure
  // gives -1.
  const int32_t rec_rc = was_recording ? StartRecording() : 0;
  const int32_t play_rc = was_playing ? StartPlayout() : 0;
  UpdateSpeakerStats();
  RTC_LOG(kLogInfo) << "AudioDeviceIOS::ResetRecording end...record_rc:" << rec_rc
                    << " play_rc:" << play_rc;
  return (rec_rc != 0 || play_rc != 0) ? -1 : 0;
}

int32_t AudioDeviceIOS::ResetPlayout() {
  RTC_DCHECK_RUN_ON_IF_SET(thread_);
  bool was_playing = false;
  bool was_recording = false;
  if (!BeginReset("ResetPlayout", &was_playing, &was_recording)) return 0;
  Props().SetInt(true, rtc::kPropSpeakerErrorCode, 0);
  int32_t rec_rc = 0;
  // One init is enough because it builds the unit for both directions. After recording it has to
  // be InitRecording, which sets mic_in_use_ again after StopRecording cleared it, so that the new
  // unit is created with input enabled.
  if (was_recording) {
    const int32_t init = InitRecording();
    is_resetting_ = 0;
    if (init != 0) {
      RTC_LOG(kLogInfo) << "ResetPlayout InitRecording failed:" << init;
      return -1;
    }
    rec_rc = StartRecording();
  } else {
    const int32_t init = InitPlayout();
    is_resetting_ = 0;
    if (init != 0) {
      RTC_LOG(kLogInfo) << "ResetPlayout InitPlayout failed:" << init;
      return -1;
    }
  }
  const int32_t play_rc = was_playing ? StartPlayout() : 0;
  UpdateSpeakerStats();
  RTC_LOG(kLogInfo) << "AudioDeviceIOS::ResetPlayout end...record_rc:" << rec_rc
                    << " play_rc:" << play_rc;
  return (rec_rc != 0 || play_rc != 0) ? -1 : 0;
}

// Real-time data paths.

platform::OSStatus AudioDeviceIOS::OnDeliverRecordedData(
    platform::AudioUnitRenderActionFlags* flags, const platform::AudioTimeStamp* time_stamp,
    uint32_t bus_number, uint32_t num_frames, platform::AudioBufferList*) {
  ReentryChecker guard(&record_reentry_flag_);
  platform::OSStatus status = 0;
  if (is_recording_ != 0 && !guard.reentered() && audio_unit_ && fine_buffer_) {
    // Bytes of 16-bit samples: 1024 mono frames take 2048 bytes. The buffer grows by at least half
    // and is not shrunk here, so once it fits the usual callback size there are no more
    // allocations on the I/O thread.
    const size_t size = 2 * static_cast<size_t>(num_frames) * record_params_.channels;
    record_buffer_size_ = 0;
    if (record_buffer_.size() < size)
      record_buffer_.resize(std::max(size, record_buffer_.size() + record_buffer_.size() / 2));
    record_buffer_size_ = size;
    platform::AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = static_cast<uint32_t>(record_params_.channels);
    list.mBuffers[0].mDataByteSize = static_cast<uint32_t>(size);
    list.mBuffers[0].mData = record_buffer_.data();
    // The callback itself brings no samples: Render writes them into record_buffer_ through the
    // list prepared above. If it fails, nothing is pushed and the status goes back to the unit.
    status = audio_unit_->Render(flags, time_stamp, bus_number, num_frames, &list);
    if (status != 0) {
      DEVICE_LOG(kLogError, "OnDeliverRecordedData") << "Failed to render audio.";
    } else {
      // The unit gives the host time of the buffer's first sample: on the system clock, it is
      // that sample's capture time.
      int64_t capture_us = -1;
      // Without a host time the value stays -1, and PushRecordedData then takes the data as ending
      // now.
      if (time_stamp && time_stamp->mHostTime != 0) {
        // The sample's age on the steady clock, reading mHostTime as nanoseconds, is subtracted
        // from the wall clock. An age of 5,000,000 ns puts the capture time 5000 µs before now.
        const int64_t age_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count() -
            static_cast<int64_t>(time_stamp->mHostTime);
        capture_us = rtc::WallClockMicros() - age_ns / 1000;
      }
      fine_buffer_->PushRecordedData(size ? record_buffer_.data() : nullptr, size, kFixedDelayMs,
                                     kFixedDelayMs, capture_us);
    }
  }
  return status;
}

platform::OSStatus AudioDeviceIOS::OnGetPlayoutData(platform::AudioUnitRenderActionFlags* flags,
                                                    const platform::AudioTimeStamp* time_stamp,
                                                    uint32_t, uint32_t num_frames,
                                                    platform::AudioBufferList* io_data) {
  ReentryChecker guard(&playout_reentry_flag_);
  platform::AudioBuffer& buffer = io_data->mBuffers[0];
  const size_t size = buffer.mDataByteSize;
  const size_t channels = playout_params_.channels;
  // A mismatch is only logged. The fill below goes by the byte size the buffer states, not by the
  // frame count.
  if (size != 2 * static_cast<size_t>(num_frames) * channels) {
    DEVICE_LOG(kLogWarning, "OnGetPlayoutData")
        << "AudioBuffer size check failed, playout_channels:" << channels
        << "mNumberChannels:" << buffer.mNumberChannels;
  }
  buffer.mNumberChannels = static_cast<uint32_t>(channels);
  if (is_playing_ == 0 || guard.reentered() || !fine_buffer_) {
    *flags |= platform::kAudioUnitRenderActionOutputIsSilence;
    // The buffer is cleared as well as flagged, so it holds silence when playout is off, another
    // call is still inside or there is no device buffer to pull from.
    std::memset(buffer.mData, 0, size);
    return 0;
  }
  ++playout_callback_count_;
  const int64_t now = Now();
  if (time_stamp->mSampleTime != static_cast<double>(num_frames)) {
    const int64_t delta = now - last_playout_callback_ms_.load();
    // The longest normal gap in milliseconds is 1.6 buffer lengths. With 1024 frames at 48000 Hz
    // that is 21.33 * 1.6 = 34.1, cut to 34, so a gap of 35 ms is suspicious. A zero rate is
    // caught to avoid dividing by it.
    const int32_t threshold =
        playout_params_.sample_rate == 0
            ? 0
            : static_cast<int32_t>(playout_params_.frames_per_buffer /
                                   (playout_params_.sample_rate / 1000.0) * 1.6);
    if (delta > threshold) {
      char text[128];
      std::snprintf(text, sizeof(text),
                    "Possible playout audio glitch detected.\n  Time since last OnGetPlayoutData "
                    "was %lld ms.\n",
                    static_cast<long long>(delta));
      DEVICE_LOG(kLogWarning, "OnGetPlayoutData") << text;
      // Gaps over 120 ms are taken for a device switch and not counted, unless the buffers are so
      // long that the threshold itself reaches 120 ms.
      if (delta <= 120 || threshold >= 120) {
        // Counting is left to the device's thread, where the interruption and volume checks are
        // made, which keeps that work off the I/O thread.
        if (thread_) {
          thread_->Post(rtc::Location("OnGetPlayoutData", "audio_device_ios.mm:776"), this,
                        kMessagePlayoutGlitchDetected);
        }
      } else {
        DEVICE_LOG(kLogInfo, "OnGetPlayoutData")
            << "Glitch warning is ignored. Probably caused by device switch.";
      }
    }
  }
  // Updated only while playing, so the first callback after a pause measures the whole pause. A
  // pause of more than 120 ms is then normally dropped by the limit above.
  last_playout_callback_ms_ = now;
  // Playout buffers must not be written past their end: fill only what the buffer holds.
  fine_buffer_->PullPlayoutData(static_cast<int8_t*>(buffer.mData), size);
  return 0;
}

void AudioDeviceIOS::HandlePlayoutGlitchDetected() {
  if (interrupted_) {
    DEVICE_LOG(kLogInfo, "HandlePlayoutGlitchDetected")
        << "Ignoring audio glitch due to interruption.";
    return;
  }
  // Zero means no volume change has been seen yet. For example, a change at 10000 ms hides a
  // glitch handled at 11500 ms, but not one at 12000 ms.
  const int64_t last_change = last_volume_change_ms_.load();
  if (last_change > 0 && Now() - last_change < kGlitchVolumeQuietMs) {
    DEVICE_LOG(kLogInfo, "HandlePlayoutGlitchDetected")
        << "Ignoring audio glitch due to recent output volume change.";
    return;
  }
  // StopPlayout divides the number of playout callbacks by this count for its average, so only
  // glitches that passed both checks lower it.
  const int64_t count = ++glitch_count_;
  DEVICE_LOG(kLogInfo, "HandlePlayoutGlitchDetected")
      << "Number of detected playout glitches: " << count;
  // No main queue here: the session's delegates hear it on the device's thread.
  RTCAudioSession::sharedInstance()->notifyDidDetectPlayoutGlitch(count);
}

}  // namespace rtcore
