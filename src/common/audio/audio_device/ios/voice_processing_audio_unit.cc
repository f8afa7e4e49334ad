/*
 * Drives a single platform audio unit through the states kInitRequired, kUninitialized,
 * kInitialized and kStarted. Init creates the unit and installs switches and callbacks, Initialize
 * sets the formats and brings it up, and Start makes audio flow; Stop, Uninitialize and
 * DisposeAudioUnit undo those steps in reverse. Each state change is recorded only after its
 * platform call succeeds, and both teardown and rebuild rely on that record. EnableInput replaces
 * the unit when the input switch changes, then repeats as many of the steps as the old unit had
 * completed. Audio reaches the observer through two static callbacks that carry the object as
 * their context pointer.
 */
#include "common/audio/audio_device/ios/voice_processing_audio_unit.h"

#include <cmath>
#include <cstdio>

#include "common/audio/audio_device/ios/audio_session_log.h"
#include "common/audio/audio_device/ios/file_rate_converter.h"
#include "common/rtcore/rtc_base/sleep.h"

namespace rtcore {

using namespace platform;  // the platform's audio-unit names

namespace {

// On an I/O unit, element 1 faces the microphone and element 0 the speaker. The app reads captured
// audio from the output scope of element 1 and supplies playout on the input scope of element 0,
// which explains the scope and bus pairs used below.
constexpr AudioUnitElement kInputBus = 1;
constexpr AudioUnitElement kOutputBus = 0;

// Interleaved 16-bit PCM: one frame holds a sample for each channel, and uncompressed audio has
// one frame per packet, so the two byte counts are equal. Two channels give 2 * 2 = 4 bytes for
// both.
AudioStreamBasicDescription Format(double rate, size_t channels) {
  const auto ch = static_cast<uint32_t>(channels);
  AudioStreamBasicDescription f;
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kLinearPcmFormatFlagIsSignedInteger | kLinearPcmFormatFlagIsPacked;
  f.mBytesPerPacket = 2 * ch;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 2 * ch;
  f.mChannelsPerFrame = ch;
  f.mBitsPerChannel = 16;
  f.mReserved = 0;
  return f;
}

// The format must hold exactly one %ld, because value is passed as a long. Text beyond 159
// characters is cut off by snprintf.
std::string Fmt(const char* format, long value) {
  char text[160];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

}  // namespace

#define VPAU_LOG(sev, func) IOS_AUDIO_LOG(sev, "VoiceProcessingAudioUnit::" func)

// A null sleep selects SleepMilliseconds, so the retry loop can call sleep_ without a check. The
// observer is kept as a plain pointer and must outlive the unit, since the callbacks go through
// it.
VoiceProcessingAudioUnit::VoiceProcessingAudioUnit(VoiceProcessingAudioUnitObserver* observer,
                                                   SleepFunction sleep)
    : observer_(observer), sleep_(sleep ? sleep : &SleepMilliseconds) {}

VoiceProcessingAudioUnit::~VoiceProcessingAudioUnit() { DisposeAudioUnit(); }

void VoiceProcessingAudioUnit::Init_audiounit() {
  description_.componentType = kAudioUnitTypeOutput;
  // The kind of unit is fixed when the instance is created. A changed choice therefore takes
  // effect only through a new instance, which is why EnableInput rebuilds.
  description_.componentSubType =
      use_voice_processing_ ? kAudioUnitSubTypeVoiceProcessingIO : kAudioUnitSubTypeRemoteIO;
  description_.componentManufacturer = kAudioUnitManufacturerPlatform;
  description_.componentFlags = 0;
  // A zero mask tells the component search to ignore the flags.
  description_.componentFlagsMask = 0;
  if (use_voice_processing_) {
    VPAU_LOG(kLogInfo, "Init_audiounit")
        << "[audio]:audio_unit use kAudioUnitSubType_VoiceProcessingIO.";
  } else {
    VPAU_LOG(kLogInfo, "Init_audiounit") << "[audio]:audio_unit use kAudioUnitSubType_RemoteIO.";
  }
}

// Disposes the unit itself on failure, so Init only has to return false.
bool VoiceProcessingAudioUnit::Set_mixer_inputcallback() {
  // The platform hands this pointer back as ref_con on every call. It stays valid because the
  // class cannot be copied and the destructor disposes the unit.
  AURenderCallbackStruct render_callback{&VoiceProcessingAudioUnit::OnGetPlayoutData, this};
  OSStatus result =
      AudioUnitSetProperty(unit_, kAudioUnitPropertySetRenderCallback, kAudioUnitScopeInput,
                           kOutputBus, &render_callback, sizeof(render_callback));
  if (result != kNoErr) {
    DisposeAudioUnit();
    VPAU_LOG(kLogError, "Set_mixer_inputcallback")
        << Fmt("Failed to specify the render callback on the output bus. Error=%ld.", result);
    return false;
  }
  return true;
}

// Expects no live unit, because unit_ is overwritten; EnableInput disposes the old one first. Any
// failure after creation disposes the new instance and leaves state_ as it was, so kUninitialized
// is reached only with all switches and callbacks in place.
bool VoiceProcessingAudioUnit::Init() {
  Init_audiounit();
  AudioComponent component = AudioComponentFindNext(nullptr, &description_);
  OSStatus result = AudioComponentInstanceNew(component, &unit_);
  if (result != kNoErr) {
    // DisposeAudioUnit takes a non-null unit_ for a live instance, so the handle is cleared
    // whatever the failed call left in it.
    unit_ = nullptr;
    VPAU_LOG(kLogError, "Init") << Fmt("AudioComponentInstanceNew failed. Error=%ld.", result);
    return false;
  }
  // The property is read as a 32-bit integer, so the bool is widened first. Input and output are
  // switched here because this has to happen before the unit is initialised.
  uint32_t enable_input = enable_input_ ? 1 : 0;
  result = AudioUnitSetProperty(unit_, kAudioOutputUnitPropertyEnableIO, kAudioUnitScopeInput,
                                kInputBus, &enable_input, sizeof(enable_input));
  if (result != kNoErr) {
    DisposeAudioUnit();
    VPAU_LOG(kLogError, "Init") << Fmt(
        "Failed to enable input on input scope of input element. Error=%ld.", result);
    return false;
  }
  uint32_t enable_output = 1;
  result = AudioUnitSetProperty(unit_, kAudioOutputUnitPropertyEnableIO, kAudioUnitScopeOutput,
                                kOutputBus, &enable_output, sizeof(enable_output));
  if (result != kNoErr) {
    DisposeAudioUnit();
    VPAU_LOG(kLogError, "Init") << Fmt(
        "Failed to enable output on output scope of output element. Error=%ld.", result);
    return false;
  }
  if (!Set_mixer_inputcallback()) {
    VPAU_LOG(kLogError, "Init") << Fmt("Failed to Initialize processingGraph. Error=%ld.", result);
    return false;
  }
  // Zero stops the unit from allocating its own capture buffer, so the caller of Render provides
  // the storage through io_data.
  uint32_t flag = 0;
  result = AudioUnitSetProperty(unit_, kAudioUnitPropertyShouldAllocateBuffer,
                                kAudioUnitScopeOutput, kInputBus, &flag, sizeof(flag));
  if (result != kNoErr) {
    DisposeAudioUnit();
    VPAU_LOG(kLogError, "Init") << Fmt(
        "Failed to disable buffer allocation on the input bus. Error=%ld.", result);
    return false;
  }
  // This callback announces that captured frames are ready. The samples themselves are then pulled
  // with AudioUnitRender, which Render wraps.
  AURenderCallbackStruct input_callback{&VoiceProcessingAudioUnit::OnDeliverRecordedData, this};
  result =
      AudioUnitSetProperty(unit_, kAudioOutputUnitPropertySetInputCallback, kAudioUnitScopeInput,
                           kInputBus, &input_callback, sizeof(input_callback));
  if (result != kNoErr) {
    DisposeAudioUnit();
    VPAU_LOG(kLogError, "Init") << Fmt(
        "Failed to specify the input callback on the input bus. Error=%ld.", result);
    return false;
  }
  state_ = kUninitialized;
  return true;
}

// Needs a unit made by Init. A false result leaves the unit alive and state_ unchanged, so the
// caller can try again or dispose it.
bool VoiceProcessingAudioUnit::Initialize(double record_sample_rate, size_t record_channels,
                                          double playout_sample_rate, size_t playout_channels) {
  char text[160];
  std::snprintf(text, sizeof(text), "Initializing audio unit with rsp: %f rc:%zu psp:%f pc:%zu",
                record_sample_rate, record_channels, playout_sample_rate, playout_channels);
  VPAU_LOG(kLogInfo, "Initialize") << text;
  // Treats a rate of zero, or one within rounding error of it, as missing and refuses it before
  // the unit is touched.
  if (std::fabs(record_sample_rate) < 1e-15 || std::fabs(playout_sample_rate) < 1e-15) return false;
  // A microphone file at another rate is converted with the kit's resampler, which the platform
  // layer cannot reach itself.
  SetRateConverterFactory(&NewFileRateConverter);
  AudioStreamBasicDescription record_format = Format(record_sample_rate, record_channels);
  OSStatus result =
      AudioUnitSetProperty(unit_, kAudioUnitPropertyStreamFormat, kAudioUnitScopeOutput, kInputBus,
                           &record_format, sizeof(record_format));
  if (result != kNoErr) {
    VPAU_LOG(kLogError, "Initialize")
        << Fmt("Failed to set format on output scope of input bus. Error=%ld.", result);
    return false;
  }
  AudioStreamBasicDescription playout_format = Format(playout_sample_rate, playout_channels);
  result = AudioUnitSetProperty(unit_, kAudioUnitPropertyStreamFormat, kAudioUnitScopeInput,
                                kOutputBus, &playout_format, sizeof(playout_format));
  if (result != kNoErr) {
    VPAU_LOG(kLogError, "Initialize")
        << Fmt("Failed to set format on input scope of output bus. Error=%ld.", result);
    return false;
  }
  // Allows five attempts with a pause after each of the first four failures, so a call that fails
  // throughout blocks its thread for about 4 * 100 = 400 ms.
  int attempts = 0;
  while ((result = AudioUnitInitialize(unit_)) != kNoErr) {
    ++attempts;
    VPAU_LOG(kLogError, "Initialize")
        << Fmt("Failed to initialize the Voice Processing I/O unit. Error=%ld.", result);
    // Tested before the pause, so the last failure returns at once instead of sleeping for
    // nothing.
    if (attempts == kMaxInitializeAttempts) {
      VPAU_LOG(kLogError, "Initialize") << "Too many initialization attempts.";
      return false;
    }
    VPAU_LOG(kLogInfo, "Initialize") << "Pause 100ms and try audio unit initialization again...";
    sleep_(kRetryPauseMs);
  }
  VPAU_LOG(kLogInfo, "Initialize") << "Voice Processing I/O unit is now initialized.";

  // From here on failures are only logged: the unit is already initialised and can run without
  // these settings. The zero start value gives GetAGCState something defined to log if the read
  // fails.
  uint32_t agc_is_enabled = 0;
  result = GetAGCState(unit_, &agc_is_enabled);
  if (result != kNoErr) {
    VPAU_LOG(kLogError, "Initialize")
        << Fmt("Failed to get AGC state (1st attempt). Error=%ld.", result);
  } else if (agc_is_enabled == 0) {
    uint32_t enable_agc = 1;
    result =
        AudioUnitSetProperty(unit_, kAUVoiceIOPropertyVoiceProcessingEnableAGC,
                             kAudioUnitScopeGlobal, kInputBus, &enable_agc, sizeof(enable_agc));
    if (result != kNoErr) {
      VPAU_LOG(kLogError, "Initialize")
          << Fmt("Failed to enable the built-in AGC. Error=%ld.", result);
    }
    // Read back so that the log shows whether the setting took hold; the value is not used
    // afterwards.
    result = GetAGCState(unit_, &agc_is_enabled);
    if (result != kNoErr) {
      VPAU_LOG(kLogError, "Initialize")
          << Fmt("Failed to get AGC state (2nd attempt). Error=%ld.", result);
    }
  }
  // With voice processing chosen but not kept, the unit stays the voice-processing kind and passes
  // audio through unprocessed. The remote I/O unit has no such processing to bypass, so it is left
  // out.
  if (use_voice_processing_ && !keep_voice_processing_) {
    uint32_t bypass = 1;
    result = AudioUnitSetProperty(unit_, kAUVoiceIOPropertyBypassVoiceProcessing,
                                  kAudioUnitScopeGlobal, kInputBus, &bypass, sizeof(bypass));
    if (result == kNoErr) {
      VPAU_LOG(kLogInfo, "Initialize") << "Enable BypassVoiceProcessing ";
    } else {
      VPAU_LOG(kLogInfo, "Initialize") << "Failed to enable BypassVoiceProcessing";
    }
  }
  // Stored only after success, so a rebuild in EnableInput repeats formats that a unit has already
  // accepted.
  record_sample_rate_ = record_sample_rate;
  record_channels_ = record_channels;
  playout_sample_rate_ = playout_sample_rate;
  playout_channels_ = playout_channels;
  state_ = kInitialized;
  return true;
}

// The caller must preset *enabled, because it is logged even when the read fails. The status then
// tells whether the value came from the unit.
OSStatus VoiceProcessingAudioUnit::GetAGCState(AudioUnit unit, uint32_t* enabled) {
  uint32_t size = sizeof(*enabled);
  OSStatus result = AudioUnitGetProperty(unit, kAUVoiceIOPropertyVoiceProcessingEnableAGC,
                                         kAudioUnitScopeGlobal, 1, enabled, &size);
  VPAU_LOG(kLogInfo, "GetAGCState") << "VPIO unit AGC: " << *enabled;
  return result;
}

// Returns the platform status rather than a bool so that EnableInput can pass it on. On failure
// the state stays as it was, normally kInitialized.
OSStatus VoiceProcessingAudioUnit::Start() {
  VPAU_LOG(kLogInfo, "Start") << "Starting audio unit.";
  OSStatus result = AudioOutputUnitStart(unit_);
  if (result != kNoErr) {
    VPAU_LOG(kLogError, "Start") << Fmt("Failed to start audio unit. Error=%ld", result);
    return result;
  }
  VPAU_LOG(kLogInfo, "Start") << "Started audio unit";
  state_ = kStarted;
  return result;
}

// Goes back to kInitialized, not further: the formats and the initialised unit remain, so Start
// can follow directly.
bool VoiceProcessingAudioUnit::Stop() {
  VPAU_LOG(kLogInfo, "Stop") << "Stopping audio unit.";
  OSStatus result = AudioOutputUnitStop(unit_);
  if (result != kNoErr) {
    VPAU_LOG(kLogError, "Stop") << Fmt("Failed to stop audio unit. Error=%ld", result);
    return false;
  }
  VPAU_LOG(kLogInfo, "Stop") << "Stopped audio unit";
  state_ = kInitialized;
  return true;
}

// Keeps the instance with its switches and callbacks, so Initialize can be called again without
// Init.
bool VoiceProcessingAudioUnit::Uninitialize() {
  VPAU_LOG(kLogInfo, "Uninitialize") << "Unintializing audio unit.";
  OSStatus result = AudioUnitUninitialize(unit_);
  if (result != kNoErr) {
    VPAU_LOG(kLogError, "Uninitialize")
        << Fmt("Failed to uninitialize audio unit. Error=%ld", result);
    return false;
  }
  VPAU_LOG(kLogInfo, "Uninitialize") << "Uninitialized audio unit.";
  state_ = kUninitialized;
  return true;
}

// Returns 0 on success or when nothing had to be rebuilt, kRebuildFailed when Init or Initialize
// fails, and otherwise the status of Start. A unit that was started passes through Init,
// Initialize and Start again; one that was only initialised stops after Initialize.
int32_t VoiceProcessingAudioUnit::EnableInput(bool enable, bool use_voice_processing,
                                              bool keep_voice_processing) {
  VPAU_LOG(kLogInfo, "EnableInput") << Fmt("VoiceProcessingAudioUnit::EnableInput: %ld", enable);
  VPAU_LOG(kLogInfo, "EnableInput") << Fmt("Voice Processing current state is %ld", state_);
  // Only a change of the input switch counts. With the same value, the two voice-processing
  // arguments are neither stored nor applied.
  if (enable == enable_input_) return 0;
  enable_input_ = enable;
  use_voice_processing_ = use_voice_processing;
  keep_voice_processing_ = keep_voice_processing;
  // Must be read before disposal, because Stop and Uninitialize inside DisposeAudioUnit lower
  // state_ on the way.
  const State old = state_;
  // No unit has been made yet, so the stored choices simply wait for the next Init.
  if (old == kInitRequired) {
    VPAU_LOG(kLogInfo, "EnableInput")
        << "Voice Processing current state is kInitRequired, ignore reset.";
    return 0;
  }
  DisposeAudioUnit();
  // DisposeAudioUnit does not set this state itself. Setting it here means that a failed Init
  // leaves the object marked as having no unit.
  state_ = kInitRequired;
  // A failed step is the result: reported as 0, the device would believe the rebuilt unit runs.
  if (!Init()) return kRebuildFailed;
  // The old unit had no initialisation to restore, so Init alone brings the new one level with it.
  if (old == kUninitialized) return 0;
  if (!Initialize(record_sample_rate_, record_channels_, playout_sample_rate_, playout_channels_))
    return kRebuildFailed;
  // If Start fails, the new unit remains in kInitialized and the caller receives the platform's
  // error.
  return old == kStarted ? Start() : 0;
}

// Fetches captured frames into the buffers of io_data, typically from within the observer's record
// callback. It logs only on failure, which keeps the normal real-time path short.
OSStatus VoiceProcessingAudioUnit::Render(AudioUnitRenderActionFlags* flags,
                                          const AudioTimeStamp* time_stamp,
                                          uint32_t output_bus_number, uint32_t num_frames,
                                          AudioBufferList* io_data) {
  OSStatus result =
      AudioUnitRender(unit_, flags, time_stamp, output_bus_number, num_frames, io_data);
  if (result != kNoErr) {
    VPAU_LOG(kLogError, "Render") << Fmt("Failed to render audio unit. Error=%ld", result);
  }
  return result;
}

// Can be called repeatedly, since a null unit_ ends it at once. The recorded state decides which
// steps to undo: a started unit is stopped and then uninitialised, an initialised one only
// uninitialised. Failures there do not prevent the disposal.
void VoiceProcessingAudioUnit::DisposeAudioUnit() {
  if (!unit_) return;
  switch (state_) {
    case kStarted:
      Stop();
      Uninitialize();
      break;
    case kInitialized:
      Uninitialize();
      break;
    default:
      break;
  }
  VPAU_LOG(kLogInfo, "DisposeAudioUnit") << "Disposing audio unit.";
  OSStatus result = AudioComponentInstanceDispose(unit_);
  if (result != kNoErr) {
    VPAU_LOG(kLogError, "DisposeAudioUnit")
        << Fmt("AudioComponentInstanceDispose failed. Error=%ld.", result);
  }
  // Cleared even when disposal reports an error, so the old handle is not used again.
  unit_ = nullptr;
}

// The platform calls this when it needs num_frames of playout. The observer fills io_data, and its
// status goes straight back to the platform.
OSStatus VoiceProcessingAudioUnit::OnGetPlayoutData(void* ref_con,
                                                    AudioUnitRenderActionFlags* flags,
                                                    const AudioTimeStamp* time_stamp,
                                                    uint32_t bus_number, uint32_t num_frames,
                                                    AudioBufferList* io_data) {
  auto* unit = static_cast<VoiceProcessingAudioUnit*>(ref_con);
  return unit->observer_->OnGetPlayoutData(flags, time_stamp, bus_number, num_frames, io_data);
}

// Counterpart for capture: the flags, time stamp and bus number are passed on unchanged because
// the observer needs them to call Render for the same frames.
OSStatus VoiceProcessingAudioUnit::OnDeliverRecordedData(void* ref_con,
                                                         AudioUnitRenderActionFlags* flags,
                                                         const AudioTimeStamp* time_stamp,
                                                         uint32_t bus_number, uint32_t num_frames,
                                                         AudioBufferList* io_data) {
  auto* unit = static_cast<VoiceProcessingAudioUnit*>(ref_con);
  return unit->observer_->OnDeliverRecordedData(flags, time_stamp, bus_number, num_frames, io_data);
}

}  // namespace rtcore
