/*
 * Simulates an iOS-style audio session in memory: setters store the requested configuration, and
 * the route is computed from category, options, override and attached devices whenever it is
 * needed. Setters and simulated hardware events follow one pattern: change state under mutex_,
 * release it, then notify listeners through DELIVER. Deliveries are serialised by delivery_mutex_,
 * while listeners_mutex_ guards just the list. Preferences for rate and buffer length reach the
 * effective values when the session becomes active. Tests drive the rest: attaching devices,
 * interruptions, lost services and forced setter failures.
 */
#include "platform/audio/audio_session.h"

#include <algorithm>
#include <cmath>

namespace platform {

// These names are compared by content with std::string values, so a caller may pass its own string
// with the same text.
const char kAudioSessionCategoryAmbient[] = "AVAudioSessionCategoryAmbient";
const char kAudioSessionCategorySoloAmbient[] = "AVAudioSessionCategorySoloAmbient";
const char kAudioSessionCategoryPlayback[] = "AVAudioSessionCategoryPlayback";
const char kAudioSessionCategoryRecord[] = "AVAudioSessionCategoryRecord";
const char kAudioSessionCategoryPlayAndRecord[] = "AVAudioSessionCategoryPlayAndRecord";
const char kAudioSessionModeDefault[] = "AVAudioSessionModeDefault";
const char kAudioSessionModeVoiceChat[] = "AVAudioSessionModeVoiceChat";
const char kAudioSessionModeVideoChat[] = "AVAudioSessionModeVideoChat";
const char kAudioSessionModeMeasurement[] = "AVAudioSessionModeMeasurement";
const char kAudioSessionPortBuiltInMic[] = "MicrophoneBuiltIn";
const char kAudioSessionPortHeadsetMic[] = "MicrophoneWired";
const char kAudioSessionPortBuiltInReceiver[] = "Receiver";
const char kAudioSessionPortBuiltInSpeaker[] = "Speaker";
const char kAudioSessionPortHeadphones[] = "Headphones";
const char kAudioSessionPortBluetoothA2DP[] = "BluetoothA2DPOutput";
const char kAudioSessionPortBluetoothHFP[] = "BluetoothHFP";
const char kAudioSessionPortBluetoothLE[] = "BluetoothLE";
const char kAudioSessionPortUSBAudio[] = "USBAudio";
const char kAudioSessionPortLineOut[] = "LineOut";
const char kAudioSessionErrorDomain[] = "NSOSStatusErrorDomain";

namespace {

// Exact comparison works because these whole numbers are represented exactly in a double. Another
// preferred rate, such as 32000, is stored but not adopted on activation.
bool SupportedRate(double rate) {
  return rate == 8000.0 || rate == 16000.0 || rate == 44100.0 || rate == 48000.0;
}

}  // namespace

// The local static is constructed once, on first use, even when several threads arrive together.
AudioSession* AudioSession::Shared() {
  static AudioSession* const session = [] {
    static AudioSession instance;
    return &instance;
  }();
  return session;
}

AudioSession::AudioSession() { ResetForTesting(); }

// Also serves as the constructor's body, so the defaults live in one place. Registered listeners
// stay registered and are not told of the reset.
void AudioSession::ResetForTesting() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  category_ = kAudioSessionCategorySoloAmbient;
  options_ = 0;
  mode_ = kAudioSessionModeDefault;
  active_ = false;
  hardware_rate_ = kDefaultHardwareRate;
  preferred_rate_ = 0.0;
  preferred_io_duration_ = 0.0;
  preferred_input_channels_ = 1;
  preferred_output_channels_ = 2;
  port_override_ = kAudioSessionPortOverrideNone;
  output_volume_ = 0.5f;
  input_gain_ = 1.0f;
  secondary_hint_ = false;
  wired_headset_ = wired_headphones_ = bluetooth_hfp_ = bluetooth_a2dp_ = usb_ = false;
  mic_held_ = false;
  builtin_mic_ = true;
  fail_category_ = fail_mode_ = fail_active_ = fail_override_ = fail_input_channels_ = 0;
  // Must come last: it derives the buffer duration from the hardware rate and the preference set
  // above.
  ApplyIoBufferLocked();
}

// Null is ignored. A listener added twice is kept twice and called twice per event.
void AudioSession::AddListener(AudioSessionListener* listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  listeners_.push_back(listener);
}

// Taking the delivery lock first waits for a delivery running on another thread, so the listener
// can be destroyed once this returns. The lock is recursive, so a listener may also remove itself
// from inside its own callback. Duplicates of the listener go together.
void AudioSession::RemoveListener(AudioSessionListener* listener) {
  std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// DELIVER walks this copy, so a callback that adds or removes listeners cannot invalidate the
// iteration. It checks each entry against the live list before the call, which skips one removed
// in the meantime.
std::vector<AudioSessionListener*> AudioSession::ListenersCopy() {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  return listeners_;
}

// Delivers to the listeners still registered at the time of each call.
#define DELIVER(call)                                                                     \
  do {                                                                                    \
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);                      \
    for (AudioSessionListener * l : ListenersCopy()) {                                    \
      bool present;                                                                       \
      {                                                                                   \
        std::lock_guard<std::mutex> lock(listeners_mutex_);                               \
        present = std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end(); \
      }                                                                                   \
      if (present) l->call;                                                               \
    }                                                                                     \
  } while (0)

std::string AudioSession::category() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return category_;
}
uint64_t AudioSession::categoryOptions() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return options_;
}
std::string AudioSession::mode() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mode_;
}
bool AudioSession::secondaryAudioShouldBeSilencedHint() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return secondary_hint_;
}
AudioRouteDescription AudioSession::currentRoute() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ComputeRouteLocked();
}
int64_t AudioSession::maximumInputNumberOfChannels() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return MaxInputChannelsLocked();
}
int64_t AudioSession::maximumOutputNumberOfChannels() { return 2; }
float AudioSession::inputGain() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return input_gain_;
}
bool AudioSession::isInputGainSettable() { return true; }
// Tells whether input hardware exists, whatever the category. A Bluetooth headset counts here even
// when the current options keep it out of the route.
bool AudioSession::isInputAvailable() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return builtin_mic_ || wired_headset_ || bluetooth_hfp_ || usb_;
}
std::vector<std::string> AudioSession::inputDataSources() { return {}; }
std::string AudioSession::inputDataSource() { return std::string(); }
std::vector<std::string> AudioSession::outputDataSources() { return {}; }
std::string AudioSession::outputDataSource() { return std::string(); }
double AudioSession::sampleRate() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return hardware_rate_;
}
double AudioSession::preferredSampleRate() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return preferred_rate_;
}
// The stored preference survives a route change but is capped on reading: a preference of 2 set
// with USB input reads as 1 once USB is gone.
int64_t AudioSession::inputNumberOfChannels() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::min(preferred_input_channels_, MaxInputChannelsLocked());
}
int64_t AudioSession::outputNumberOfChannels() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::min<int64_t>(preferred_output_channels_, 2);
}
float AudioSession::outputVolume() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return output_volume_;
}
double AudioSession::inputLatency() { return 0.005; }
double AudioSession::outputLatency() { return 0.005; }
double AudioSession::IOBufferDuration() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return io_duration_;
}
double AudioSession::preferredIOBufferDuration() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return preferred_io_duration_;
}
bool AudioSession::isActive() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return active_;
}

// Recovers the whole frame count from the duration, for example 0.02 s at 48000 Hz is 960.
// Rounding matters because the division that made the duration may leave the product just below a
// whole number.
int AudioSession::IoBufferFrames() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(std::lround(io_duration_ * hardware_rate_));
}

// Returns false in each case, so a setter can fill in the error and leave in one statement.
// `error` may be null.
bool AudioSession::Fail(int64_t code, const char* what, AudioError* error) {
  if (error) {
    error->code = code;
    error->domain = kAudioSessionErrorDomain;
    error->description = std::string("The operation couldn't be completed: ") + what +
                         " (OSStatus error " + std::to_string(code) + ".)";
  }
  return false;
}

// Refuses an empty name but does not check others against the known categories. A refused call
// changes nothing.
bool AudioSession::setCategory(const std::string& category, uint64_t options, AudioError* error) {
  AudioRouteDescription previous;
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fail_category_ != 0) return Fail(fail_category_, "setCategory", error);
    if (category.empty()) return Fail(kAudioSessionErrorBadParam, "setCategory", error);
    // The old route has to be computed before the fields change, since it is derived from them and
    // stored nowhere.
    previous = ComputeRouteLocked();
    changed = category != category_ || options != options_;
    category_ = category;
    options_ = options;
    // An inactive session takes the new category without a notification.
    changed = changed && active_;
  }
  // Posted after mutex_ is released. A delivery on another thread may hold delivery_mutex_ while
  // its listener calls a getter that needs mutex_; holding mutex_ here could deadlock the two.
  if (changed) PostRouteChangeFrom(kRouteChangeReasonCategoryChange, previous);
  return true;
}

// The mode plays no part in the route, so no route change is posted.
bool AudioSession::setMode(const std::string& mode, AudioError* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fail_mode_ != 0) return Fail(fail_mode_, "setMode", error);
  if (mode.empty()) return Fail(kAudioSessionErrorBadParam, "setMode", error);
  mode_ = mode;
  return true;
}

bool AudioSession::setInputGain(float gain, AudioError* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(gain >= 0.0f && gain <= 1.0f)) return Fail(kAudioSessionErrorBadParam, "gain", error);
  input_gain_ = gain;
  return true;
}

// Stored only; setActive adopts it when the session goes from inactive to active.
bool AudioSession::setPreferredSampleRate(double rate, AudioError* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!(rate >= 0.0)) return Fail(kAudioSessionErrorBadParam, "preferred rate", error);
  preferred_rate_ = rate;
  return true;
}

// Takes effect at once in an active session, otherwise on the next activation. Zero withdraws the
// preference and brings back the 20 ms default.
bool AudioSession::setPreferredIOBufferDuration(double duration, AudioError* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!(duration >= 0.0)) return Fail(kAudioSessionErrorBadParam, "buffer duration", error);
  preferred_io_duration_ = duration;
  if (active_) ApplyIoBufferLocked();
  return true;
}

// The upper limit follows the current route, so 2 is accepted only while USB is the input; a
// category without input still allows 1.
bool AudioSession::setPreferredInputNumberOfChannels(int64_t count, AudioError* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fail_input_channels_ != 0) return Fail(fail_input_channels_, "input channels", error);
  if (count < 1 || count > MaxInputChannelsLocked())
    return Fail(kAudioSessionErrorBadParam, "input channels", error);
  preferred_input_channels_ = count;
  return true;
}

bool AudioSession::setPreferredOutputNumberOfChannels(int64_t count, AudioError* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (count < 1 || count > 2) return Fail(kAudioSessionErrorBadParam, "output channels", error);
  preferred_output_channels_ = count;
  return true;
}

// The override is stored in any category, but the route honours it only for play and record.
bool AudioSession::overrideOutputAudioPort(uint32_t port_override, AudioError* error) {
  AudioRouteDescription previous;
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fail_override_ != 0) return Fail(fail_override_, "override", error);
    if (port_override != kAudioSessionPortOverrideNone &&
        port_override != kAudioSessionPortOverrideSpeaker)
      return Fail(kAudioSessionErrorBadParam, "override", error);
    previous = ComputeRouteLocked();
    // Compares the override values, not the routes, so listeners may be told even if the output
    // stays the same.
    changed = port_override_ != port_override && active_;
    port_override_ = port_override;
  }
  if (changed) PostRouteChangeFrom(kRouteChangeReasonOverride, previous);
  return true;
}

// Succeeds only for a port that is already the current input, and stores nothing: it cannot move
// the input to another device.
bool AudioSession::setPreferredInput(const AudioPortDescription& port, AudioError* error) {
  AudioRouteDescription route = currentRoute();
  for (const AudioPortDescription& in : route.inputs)
    if (in.port_type == port.port_type) return true;
  return Fail(kAudioSessionErrorBadParam, "preferred input", error);
}

// No data sources are offered, so only an empty name, meaning no selection, is accepted.
bool AudioSession::setInputDataSource(const std::string& source, AudioError* error) {
  return source.empty() ? true : Fail(kAudioSessionErrorBadParam, "data source", error);
}

bool AudioSession::setOutputDataSource(const std::string& source, AudioError* error) {
  return source.empty() ? true : Fail(kAudioSessionErrorBadParam, "data source", error);
}

// Activation can change the hardware rate; deactivation just clears the flag, posts nothing and
// keeps the rate.
bool AudioSession::setActive(bool active, uint64_t options, AudioError* error) {
  (void)options;
  AudioRouteDescription previous;
  bool rate_changed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fail_active_ != 0) return Fail(fail_active_, "setActive", error);
    // Checked on each activation request, even for a session that is already active.
    if (active && mic_held_ && category_ == kAudioSessionCategoryPlayAndRecord)
      return Fail(kAudioSessionErrorInsufficientPriority, "setActive", error);
    if (active && !active_) {
      previous = ComputeRouteLocked();
      // An unset preference is 0, which is not a supported rate, so the hardware rate then stays
      // as it is.
      if (SupportedRate(preferred_rate_) && preferred_rate_ != hardware_rate_) {
        hardware_rate_ = preferred_rate_;
        rate_changed = true;
      }
      active_ = true;
      // Has to follow the rate change: the default 20 ms is 960 frames at 48000 Hz but 882 at
      // 44100 Hz.
      ApplyIoBufferLocked();
    } else if (!active) {
      active_ = false;
    }
  }
  if (rate_changed) PostRouteChangeFrom(kRouteChangeReasonRouteConfigurationChange, previous);
  return true;
}

// Snaps the duration to a whole number of frames within the limits, so the effective value can
// differ from the request. At 48000 Hz, 0.0107 s is 513.6 frames, which becomes 514 and so about
// 0.010708 s, if the limits allow it. The caller holds mutex_.
void AudioSession::ApplyIoBufferLocked() {
  double duration = preferred_io_duration_ > 0.0 ? preferred_io_duration_ : 0.02;
  long frames = std::lround(duration * hardware_rate_);
  frames = std::clamp<long>(frames, kMinIoFrames, kMaxIoFrames);
  io_duration_ = static_cast<double>(frames) / hardware_rate_;
}

// A route has at most one input, so back() is that input. No input gives 1, the same as a mono
// microphone.
int64_t AudioSession::MaxInputChannelsLocked() const {
  AudioRouteDescription route = ComputeRouteLocked();
  if (!route.inputs.empty() && route.inputs.back().port_type == kAudioSessionPortUSBAudio) return 2;
  return 1;
}

// Picks at most one input and one output by fixed priority, so several devices can be attached
// while one is used; when that one goes, the next in line takes over. The caller holds mutex_.
AudioRouteDescription AudioSession::ComputeRouteLocked() const {
  AudioRouteDescription route;
  const bool play_and_record = category_ == kAudioSessionCategoryPlayAndRecord;
  // The headset's microphone needs both the play and record category and the Bluetooth option; the
  // record category alone does not use it.
  const bool bluetooth_input =
      bluetooth_hfp_ && play_and_record && (options_ & kAudioSessionOptionAllowBluetooth) != 0;
  const bool has_input = (play_and_record || category_ == kAudioSessionCategoryRecord) &&
                         (builtin_mic_ || wired_headset_ || bluetooth_input || usb_);
  if (has_input) {
    if (usb_)
      route.inputs.push_back({kAudioSessionPortUSBAudio, "USB Audio"});
    else if (wired_headset_)
      route.inputs.push_back({kAudioSessionPortHeadsetMic, "Headset Microphone"});
    else if (bluetooth_input)
      route.inputs.push_back({kAudioSessionPortBluetoothHFP, "Bluetooth Headset"});
    else
      route.inputs.push_back({kAudioSessionPortBuiltInMic, "Built-In Microphone"});
  }
  // Recording alone has no output, so even an attached headset is not listed.
  if (category_ == kAudioSessionCategoryRecord) return route;
  // Tested first, so the speaker override wins over USB, wired and Bluetooth outputs.
  if (port_override_ == kAudioSessionPortOverrideSpeaker && play_and_record) {
    route.outputs.push_back({kAudioSessionPortBuiltInSpeaker, "Speaker"});
  } else if (usb_) {
    route.outputs.push_back({kAudioSessionPortUSBAudio, "USB Audio"});
  } else if (wired_headset_ || wired_headphones_) {
    route.outputs.push_back({kAudioSessionPortHeadphones, "Headphones"});
  } else if (bluetooth_input) {
    route.outputs.push_back({kAudioSessionPortBluetoothHFP, "Bluetooth Headset"});
  } else if (bluetooth_a2dp_ || bluetooth_hfp_) {
    // A hands-free headset that cannot serve as input here still plays, and is reported as an A2DP
    // output.
    route.outputs.push_back({kAudioSessionPortBluetoothA2DP, "Bluetooth Headset"});
  } else if (play_and_record && (options_ & kAudioSessionOptionDefaultToSpeaker) == 0) {
    // Reached only with no external output: play and record uses the receiver unless the options
    // ask for the speaker.
    route.outputs.push_back({kAudioSessionPortBuiltInReceiver, "Receiver"});
  } else {
    route.outputs.push_back({kAudioSessionPortBuiltInSpeaker, "Speaker"});
  }
  return route;
}

// Listeners receive the old route only; they read the new one from currentRoute(), which may have
// moved on by then. Call this without holding mutex_.
void AudioSession::PostRouteChangeFrom(uint32_t reason, const AudioRouteDescription& previous) {
  DELIVER(OnRouteChange(reason, previous));
}

// Posts the change even when the session is inactive or the device was attached already.
void AudioSession::AttachDevice(AudioDevice device) {
  AudioRouteDescription previous;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    previous = ComputeRouteLocked();
    switch (device) {
      case AudioDevice::kWiredHeadset:
        wired_headset_ = true;
        break;
      case AudioDevice::kWiredHeadphones:
        wired_headphones_ = true;
        break;
      case AudioDevice::kBluetoothHfp:
        bluetooth_hfp_ = true;
        break;
      case AudioDevice::kBluetoothA2dp:
        bluetooth_a2dp_ = true;
        break;
      case AudioDevice::kUsb:
        usb_ = true;
        break;
    }
    // A new external output ends the speaker override.
    port_override_ = kAudioSessionPortOverrideNone;
  }
  PostRouteChangeFrom(kRouteChangeReasonNewDeviceAvailable, previous);
}

// Clears just this device's flag and leaves the port override as it is.
void AudioSession::DetachDevice(AudioDevice device) {
  AudioRouteDescription previous;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    previous = ComputeRouteLocked();
    switch (device) {
      case AudioDevice::kWiredHeadset:
        wired_headset_ = false;
        break;
      case AudioDevice::kWiredHeadphones:
        wired_headphones_ = false;
        break;
      case AudioDevice::kBluetoothHfp:
        bluetooth_hfp_ = false;
        break;
      case AudioDevice::kBluetoothA2dp:
        bluetooth_a2dp_ = false;
        break;
      case AudioDevice::kUsb:
        usb_ = false;
        break;
    }
  }
  PostRouteChangeFrom(kRouteChangeReasonOldDeviceUnavailable, previous);
}

// Zero, negative and NaN rates are ignored. Other rates apply at once, active or not, and are not
// limited to those that a preference can select.
void AudioSession::SetHardwareSampleRate(double rate) {
  if (!(rate > 0.0)) return;
  AudioRouteDescription previous;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    previous = ComputeRouteLocked();
    hardware_rate_ = rate;
    // The buffer duration is a frame count divided by the rate, so it must be worked out again for
    // the new rate.
    ApplyIoBufferLocked();
  }
  PostRouteChangeFrom(kRouteChangeReasonRouteConfigurationChange, previous);
}

// Listeners get the clamped volume, so a request for 1.5 is reported as 1.0, and they are called
// even if the value did not change.
void AudioSession::SetOutputVolume(float volume) {
  float old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    old = output_volume_;
    output_volume_ = std::clamp(volume, 0.0f, 1.0f);
    volume = output_volume_;
  }
  DELIVER(OnOutputVolumeChange(volume, old));
}

// The flag is cleared before delivery, so a listener asking isActive() sees false.
void AudioSession::BeginInterruption() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    active_ = false;
  }
  DELIVER(OnInterruption(1, 0));
}

// Does not reactivate the session; that takes a setActive(true) call, even when the resume option
// is set.
void AudioSession::EndInterruption(bool should_resume) {
  DELIVER(OnInterruption(0, should_resume ? 1 : 0));
}

// Delivers the given values as they are and leaves the active flag alone, unlike
// BeginInterruption.
void AudioSession::PostInterruptionOfType(uint32_t type, uint64_t options) {
  DELIVER(OnInterruption(type, options));
}

// Nothing changed here, so the current route is passed as the previous one.
void AudioSession::PostRouteChange(uint32_t reason) { PostRouteChangeFrom(reason, currentRoute()); }

void AudioSession::LoseMediaServices() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    active_ = false;
  }
  DELIVER(OnMediaServicesWereLost());
}

// Restores no state: a session made inactive by LoseMediaServices stays so until it is activated
// again.
void AudioSession::ResetMediaServices() { DELIVER(OnMediaServicesWereReset()); }

void AudioSession::PostSilenceSecondaryAudioHint(uint32_t type) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Types above 1 still reach the listeners but leave the stored hint unchanged.
    if (type <= 1) secondary_hint_ = type == 1;
  }
  DELIVER(OnSilenceSecondaryAudioHint(type));
}

void AudioSession::PostApplicationDidBecomeActive() { DELIVER(OnApplicationDidBecomeActive()); }

// Affects later activation requests; a session already active stays active, and no listener is
// told.
void AudioSession::SetMicrophoneHeldByOtherApp(bool held) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  mic_held_ = held;
}

// Can change the route, but posts no route change.
void AudioSession::SetBuiltInMicrophonePresent(bool present) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  builtin_mic_ = present;
}

bool AudioSession::MicrophoneHeldByOtherApp() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mic_held_;
}

// A non-zero code makes setCategory fail with it before any other check, call after call, until 0
// is set or the session is reset. The setters below work the same way for their operations.
void AudioSession::FailSetCategory(int64_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fail_category_ = code;
}
void AudioSession::FailSetMode(int64_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fail_mode_ = code;
}
void AudioSession::FailSetActive(int64_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fail_active_ = code;
}
void AudioSession::FailOverride(int64_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fail_override_ = code;
}
void AudioSession::FailPreferredInputChannels(int64_t code) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fail_input_channels_ = code;
}

#undef DELIVER

// Stops at the first headset output, so `bluetooth` then describes that one. It may be null, and
// stays untouched when the route has no outputs, so the caller should initialise it. USB audio
// does not count as a headset.
bool RouteHasHeadset(const AudioRouteDescription& route, bool* bluetooth) {
  for (const AudioPortDescription& output : route.outputs) {
    const std::string& type = output.port_type;
    const bool is_bluetooth = type == kAudioSessionPortBluetoothA2DP ||
                              type == kAudioSessionPortBluetoothHFP ||
                              type == kAudioSessionPortBluetoothLE;
    if (bluetooth) *bluetooth = is_bluetooth;
    if (is_bluetooth || type == kAudioSessionPortHeadphones) return true;
  }
  return false;
}

}  // namespace platform
