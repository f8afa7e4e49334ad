/*
 * Picks audio settings for the device and applies them to the platform session. Two class-wide
 * slots hold shared configuration objects, made with defaults on first use. The scene and speaker
 * methods write into the RtCore one and the configure and reset methods read it back, so a change
 * made there lasts into later calls. Applying a configuration first passes it through the
 * restriction filter, then sets the values that differ from the session's. Callers must hold the
 * session's configuration lock before they apply anything.
 */
#include "common/audio/audio_device/ios/rtc_audio_session_configuration.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "common/audio/audio_device/ios/audio_session_log.h"
#include "common/audio/audio_device/ios/rtc_audio_session.h"

namespace {

// One mutex guards both slots. It protects the pointers and not the fields of the configurations
// they point to.
std::mutex& ClassMonitor() {
  static std::mutex* m = new std::mutex();  // lives for the process
  return *m;
}

std::shared_ptr<RTCAudioSessionConfiguration>& RtCoreSlot() {
  static auto* slot = new std::shared_ptr<RTCAudioSessionConfiguration>();
  return *slot;
}

std::shared_ptr<RTCAudioSessionConfiguration>& UserSlot() {
  static auto* slot = new std::shared_ptr<RTCAudioSessionConfiguration>();
  return *slot;
}

// The configuration in a class-wide slot, made with defaults on first use.
std::shared_ptr<RTCAudioSessionConfiguration> GetOrCreate(
    std::shared_ptr<RTCAudioSessionConfiguration>& slot) {
  // The lock stays held while make_shared runs the configuration's constructor, so that
  // constructor must not ask for rtCoreConfiguration or userConfiguration: std::mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(ClassMonitor());
  if (!slot) slot = std::make_shared<RTCAudioSessionConfiguration>();
  return slot;
}

// Storing null acts as a reset, because the next GetOrCreate then builds the defaults again. Code
// that already holds the old object keeps it and sees no change.
void Replace(std::shared_ptr<RTCAudioSessionConfiguration>& slot,
             std::shared_ptr<RTCAudioSessionConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(ClassMonitor());
  slot = std::move(configuration);
}

std::string ModelIdentifier() {
  utsname name;
  return uname(&name) == 0 ? std::string(name.machine) : std::string();
}

// A comparison involving a not-a-number counts as different.
bool Differs(double a, double b) { return !(a == b); }

}  // namespace

RTCAudioSessionConfiguration::RTCAudioSessionConfiguration()
    : category(platform::kAudioSessionCategoryPlayAndRecord),
      categoryOptions(kDefaultCategoryOptions),
      mode(platform::kAudioSessionModeDefault),
      inputNumberOfChannels(1),
      outputNumberOfChannels(1) {
  const bool low = IsLowPerformanceDevice();
  sampleRate = low ? kLowPerformanceSampleRate : kHighPerformanceSampleRate;
  ioBufferDuration = low ? kLowPerformanceIOBufferDuration : kHighPerformanceIOBufferDuration;
}

// Takes its inputs as arguments, so the result depends on nothing else. One processor counts as
// low with any model; with two or more the model decides, so (2, "iPhone4,1") is low and (2,
// "iPhone10,3") is not.
bool RTCAudioSessionConfiguration::IsLowPerformanceDevice(long processor_count,
                                                          const std::string& model) {
  return processor_count < 2 || model == "iPhone4,1" || model == "iPhone8,2";
}

bool RTCAudioSessionConfiguration::IsLowPerformanceDevice() {
  // sysconf returns -1 when it cannot tell, and -1 < 2 makes the device count as low performance.
  return IsLowPerformanceDevice(sysconf(_SC_NPROCESSORS_ONLN), ModelIdentifier());
}

// These rates are literals, separate from the constants the constructor uses, so changing one
// place does not change the other.
int32_t RTCAudioSessionConfiguration::GetPreferredSampleRate() {
  return IsLowPerformanceDevice() ? 16000 : 48000;
}

// Takes a snapshot into a new object, so editing the result affects neither the session nor the
// shared slots. Rate and duration are the live values, not the preferred ones.
std::shared_ptr<RTCAudioSessionConfiguration> RTCAudioSessionConfiguration::currentConfiguration() {
  auto session = RTCAudioSession::sharedInstance();
  auto config = std::make_shared<RTCAudioSessionConfiguration>();
  config->category = session->category();
  config->categoryOptions = session->categoryOptions();
  config->mode = session->mode();
  config->sampleRate = session->sampleRate();
  config->ioBufferDuration = session->IOBufferDuration();
  config->inputNumberOfChannels = session->inputNumberOfChannels();
  config->outputNumberOfChannels = session->outputNumberOfChannels();
  return config;
}

std::shared_ptr<RTCAudioSessionConfiguration> RTCAudioSessionConfiguration::rtCoreConfiguration() {
  return GetOrCreate(RtCoreSlot());
}

void RTCAudioSessionConfiguration::setRtCoreConfiguration(
    std::shared_ptr<RTCAudioSessionConfiguration> configuration) {
  Replace(RtCoreSlot(), std::move(configuration));
}

std::shared_ptr<RTCAudioSessionConfiguration> RTCAudioSessionConfiguration::userConfiguration() {
  return GetOrCreate(UserSlot());
}

void RTCAudioSessionConfiguration::setUserConfiguration(
    std::shared_ptr<RTCAudioSessionConfiguration> configuration) {
  Replace(UserSlot(), std::move(configuration));
}

// RTCAudioSession (Configuration)

void RTCAudioSession::filterAudioSessionConfiguration(const RTCAudioSessionConfiguration& requested,
                                                      RTCAudioSessionConfiguration* out) {
  const int32_t restriction = audioSessionRestriction();
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession filterAudioSessionConfiguration:outConfig:]")
      << "Current QivAudioSessionOperationRestrictionRestriction : " << restriction;
  *out = requested;
  // All seven fields become live values. setConfiguration compares rate and duration with the
  // preferred values, so with 48000 preferred and 44100 live it still asks for 44100 under this
  // bit.
  if (restriction & AudioSessionRestrictionKeepAll) {
    out->category = category();
    out->categoryOptions = categoryOptions();
    out->mode = mode();
    out->sampleRate = sampleRate();
    out->ioBufferDuration = IOBufferDuration();
    out->inputNumberOfChannels = inputNumberOfChannels();
    out->outputNumberOfChannels = outputNumberOfChannels();
  }
  if (restriction & AudioSessionRestrictionKeepCategoryAndMode) {
    out->category = category();
    out->categoryOptions = categoryOptions();
    out->mode = mode();
  }
  if (restriction & AudioSessionRestrictionKeepCategory) out->category = category();
}

// A failed step does not stop the steps after it. The result is false if a recorded step failed,
// and outError then holds the last such error: if the category and then the activation fail, the
// caller sees the activation error.
bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       bool active, bool shouldSetActive, RTCAudioError* outError) {
  static const char kFunc[] = "-[RTCAudioSession setConfiguration:active:shouldSetActive:error:]";
  if (outError) *outError = RTCAudioError();
  if (!checkLock(outError)) return false;
  RTCAudioSessionConfiguration config;
  filterAudioSessionConfiguration(configuration, &config);
  bool failed = false;
  RTCAudioError recorded;
  auto record = [&](const RTCAudioError& e) {
    failed = true;
    recorded = e;
  };
  RTCAudioError e;
  if (category() != config.category || categoryOptions() != config.categoryOptions) {
    if (setCategory(config.category, config.categoryOptions, &e)) {
      IOS_AUDIO_LOG(kLogInfo, kFunc) << "Set category to: " << config.category;
    } else {
      IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to set category: " << e.description;
      record(e);
    }
  }
  // The mode follows the category because the platform accepts some modes only with certain
  // categories; voice chat needs play and record.
  if (mode() != config.mode) {
    if (setMode(config.mode, &e)) {
      IOS_AUDIO_LOG(kLogInfo, kFunc) << "Set mode to: " << config.mode;
    } else {
      IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to set mode: " << e.description;
      record(e);
    }
  }
  // The options are read again because a mode change can alter them. This also makes a second
  // attempt if the first setCategory failed and the options still differ.
  if (categoryOptions() != config.categoryOptions) {
    if (setCategory(config.category, config.categoryOptions, &e)) {
      IOS_AUDIO_LOG(kLogInfo, kFunc) << "Set category options to: " << config.categoryOptions;
    } else {
      IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to set category options: " << e.description;
      record(e);
    }
  }
  // Compared with the preferred rate and not the live one: hardware may never reach the requested
  // rate, and the call would then be repeated on every configuration.
  if (Differs(preferredSampleRate(), config.sampleRate)) {
    if (setPreferredSampleRate(config.sampleRate, &e)) {
      IOS_AUDIO_LOG(kLogInfo, kFunc) << "Set preferred sample rate to: " << config.sampleRate;
    } else {
      IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to set preferred sample rate: " << e.description;
      record(e);
    }
  }
  if (Differs(preferredIOBufferDuration(), config.ioBufferDuration)) {
    if (setPreferredIOBufferDuration(config.ioBufferDuration, &e)) {
      IOS_AUDIO_LOG(kLogInfo, kFunc)
          << "Set preferred IO buffer duration to: " << config.ioBufferDuration;
    } else {
      IOS_AUDIO_LOG(kLogError, kFunc)
          << "Failed to set preferred IO buffer duration: " << e.description;
      record(e);
    }
  }
  // Activation comes after the preferences so that the platform can take them into account when it
  // starts the session. With shouldSetActive false the && skips setActive and the count stays
  // untouched.
  if (shouldSetActive && !setActive(active, &e)) {
    IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to setActive to " << active << ": " << e.description;
    record(e);
  }
  const std::string live_mode = mode();
  // Channel counts wait until the session is active, because the channel limits follow the current
  // route. The mode is the live one, so after a failed setMode the mode really in force decides.
  if (isActive() && (live_mode == platform::kAudioSessionModeVoiceChat ||
                     live_mode == platform::kAudioSessionModeDefault)) {
    int64_t limit = maximumInputNumberOfChannels();
    // A reported maximum of 0 is raised to 1, so a configured single channel is still requested.
    // With 2 configured and a limit of 1, n is 1.
    if (limit < 1) limit = 1;
    const int64_t n = std::min(config.inputNumberOfChannels, limit);
    if (inputNumberOfChannels() != n) {
      if (setPreferredInputNumberOfChannels(n, &e)) {
        IOS_AUDIO_LOG(kLogInfo, kFunc) << "Set input number of channels to: " << n;
      } else {
        // Only logged: a route with fewer channels still records.
        IOS_AUDIO_LOG(kLogError, kFunc)
            << "Failed to set preferred input number of channels: " << e.description
            << " maxInputChannels: " << limit;
      }
    }
    // The output count is not capped by a maximum, and unlike with the input count a failure here
    // makes the whole call fail.
    if (outputNumberOfChannels() != config.outputNumberOfChannels) {
      if (setPreferredOutputNumberOfChannels(config.outputNumberOfChannels, &e)) {
        IOS_AUDIO_LOG(kLogInfo, kFunc)
            << "Set output number of channels to: " << config.outputNumberOfChannels;
      } else {
        IOS_AUDIO_LOG(kLogError, kFunc)
            << "Failed to set preferred output number of channels: " << e.description;
        record(e);
      }
    }
  }
  // Hands out recorded and not e, since e may still hold an input channel error that was just
  // logged. On success this writes a cleared error.
  if (outError) *outError = recorded;
  return !failed;
}

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       RTCAudioError* outError) {
  return setConfiguration(configuration, false, false, outError);
}

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       bool active, RTCAudioError* outError) {
  return setConfiguration(configuration, active, true, outError);
}

bool RTCAudioSession::resetConfigurationCategory(const RTCAudioSessionConfiguration& configuration,
                                                 bool /*active*/, RTCAudioError* outError) {
  static const char kFunc[] = "-[RTCAudioSession resetConfigurationCategory:active:error:]";
  if (outError) *outError = RTCAudioError();
  if (!checkLock(outError)) return false;
  RTCAudioSessionConfiguration config;
  filterAudioSessionConfiguration(configuration, &config);
  bool failed = false;
  RTCAudioError recorded, e;
  // Options alone do not trigger a change: if just they differ, the session keeps its own. When
  // the category differs, the configured options go along with it.
  if (category() != config.category) {
    if (setCategory(config.category, config.categoryOptions, &e)) {
      IOS_AUDIO_LOG(kLogInfo, kFunc)
          << "resetConfigurationCategory Set category to: " << config.category;
    } else {
      IOS_AUDIO_LOG(kLogError, kFunc)
          << "resetConfigurationCategory Failed to set category: " << e.description;
      failed = true;
      recorded = e;
    }
  }
  if (mode() != config.mode) {
    if (setMode(config.mode, &e)) {
      IOS_AUDIO_LOG(kLogInfo, kFunc) << "reset mode to: " << config.mode;
    } else {
      IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to reset mode: " << e.description;
      failed = true;
      recorded = e;
    }
  }
  if (outError) *outError = recorded;
  return !failed;
}

bool RTCAudioSession::configureRtCoreSession(RTCAudioError* outError) {
  static const char kFunc[] = "-[RTCAudioSession configureRtCoreSession:]";
  if (outError) *outError = RTCAudioError();
  if (!checkLock(outError)) return false;
  auto config = RTCAudioSessionConfiguration::rtCoreConfiguration();
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "Configuring audio session for RtCore category:"
                                 << config->category << " options:" << config->categoryOptions
                                 << " mode:" << config->mode;
  RTCAudioError e;
  if (!setConfiguration(*config, true, &e)) {
    IOS_AUDIO_LOG(kLogError, kFunc)
        << "Failed to set RtCore audio configuration: " << e.description;
    if (outError) *outError = e;
    return false;
  }
  if (!inputAvailable()) {
    IOS_AUDIO_LOG(kLogError, kFunc) << "No audio input path is available!";
    unconfigureRtCoreSession(nullptr);
    if (outError) *outError = configurationErrorWithDescription("No input path.");
    return false;
  }
  const double live = sampleRate();
  // Moves the preference to the rate the hardware really runs at: configured 48000 and live 44100
  // gives a preferred 44100. If that is refused the method still returns true with outError
  // filled, so judge success by the result.
  if (live != config->sampleRate) {
    char text[128];
    std::snprintf(text, sizeof(text), "Current sample rate (%.2f) is not the preferred rate (%.2f)",
                  live, config->sampleRate);
    IOS_AUDIO_LOG(kLogWarning, kFunc) << text;
    if (!setPreferredSampleRate(live, &e)) {
      IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to set preferred sample rate: " << e.description;
      if (outError) *outError = e;
    }
  }
  return true;
}

bool RTCAudioSession::unconfigureRtCoreSession(RTCAudioError* outError) {
  if (outError) *outError = RTCAudioError();
  if (!checkLock(outError)) return false;
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession unconfigureRtCoreSession:]")
      << "Unconfiguring audio session for RtCore.";
  // The result of setActive is dropped: true means the lock was held and the release was tried.
  // Category, mode and preferences stay as they are.
  setActive(false, outError);
  return true;
}

bool RTCAudioSession::resetAudioSessionConfiguration(RTCAudioError* outError) {
  static const char kFunc[] = "-[RTCAudioSession resetAudioSessionConfiguration:]";
  if (outError) *outError = RTCAudioError();
  if (!checkLock(outError)) return false;
  RTCAudioError e;
  if (!resetConfigurationCategory(*RTCAudioSessionConfiguration::rtCoreConfiguration(), isActive(),
                                  &e)) {
    IOS_AUDIO_LOG(kLogError, kFunc)
        << "resetAudioSessionConfiguration Failed to set RtCore audio configuration: "
        << e.description;
    if (outError) *outError = e;
    return false;
  }
  if (!inputAvailable()) {
    IOS_AUDIO_LOG(kLogError, kFunc) << "No audio input path is available!";
    unconfigureRtCoreSession(nullptr);
    if (outError) *outError = configurationErrorWithDescription("No input path.");
    return false;
  }
  return true;
}

// Edits the shared RtCore configuration in place and leaves its options, rate, duration and
// channel counts alone; an unknown scene changes nothing. The session follows when a configure or
// reset method next applies the object.
void RTCAudioSession::updateAudioSessionConfigurationWithScene(int32_t scene) {
  auto config = RTCAudioSessionConfiguration::rtCoreConfiguration();
  switch (scene) {
    case 0:
      config->category = platform::kAudioSessionCategoryPlayAndRecord;
      config->mode = platform::kAudioSessionModeVoiceChat;
      break;
    case 1:
      config->category = platform::kAudioSessionCategoryPlayAndRecord;
      config->mode = platform::kAudioSessionModeDefault;
      break;
    case 2:
      config->category = platform::kAudioSessionCategoryPlayback;
      config->mode = platform::kAudioSessionModeDefault;
      break;
    default:
      break;
  }
}

bool RTCAudioSession::configureAudioSessionWithScene(int32_t scene, RTCAudioError* outError) {
  // Runs before the lock is checked, so the scene stays stored even when setConfiguration returns
  // false, and the next configure call picks it up.
  updateAudioSessionConfigurationWithScene(scene);
  if (outError) *outError = RTCAudioError();
  return setConfiguration(*RTCAudioSessionConfiguration::rtCoreConfiguration(), outError);
}

// Speaker routing.

void RTCAudioSession::SpeakerTargets(bool set_default_to_speaker, bool enable,
                                     std::string* target_category, uint64_t* target_options) {
  auto voice = RTCAudioSessionConfiguration::rtCoreConfiguration();
  *target_category = category();
  *target_options = categoryOptions();
  // Live options are reused just with play and record. Under another category they belong to that
  // category, so the stored RtCore options are the starting point.
  if (*target_category != platform::kAudioSessionCategoryPlayAndRecord)
    *target_options = voice->categoryOptions;
  // The bit is set just for (true, true). enableSpeaker passes false first, so it clears the bit
  // for both values of enable.
  if (set_default_to_speaker && enable)
    *target_options |= platform::kAudioSessionOptionDefaultToSpeaker;
  else
    *target_options &= ~platform::kAudioSessionOptionDefaultToSpeaker;
  // Stored so that a later setConfiguration from the RtCore configuration does not undo this
  // choice. It happens even if the caller then finds nothing to set.
  voice->categoryOptions = *target_options;
  // With playback live and play and record stored, the target is play and record without the
  // restriction bit and playback with it.
  if (!(audioSessionRestriction() & AudioSessionRestrictionKeepCategory))
    *target_category = voice->category;
}

// The caller must hold the configuration lock, since setCategory and overrideOutputAudioPort both
// need it. The result reports the port override alone; a category failure is logged and the
// override is still tried.
bool RTCAudioSession::enableSpeaker(bool enable) {
  static const char kFunc[] = "-[RTCAudioSession(Configuration) enableSpeaker:]";
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "enableSpeaker:" << enable;
  RTCAudioError e;
  // Under these bits the category stays untouched, but the override below still runs because it
  // changes the route and not the category.
  if (audioSessionRestriction() &
      (AudioSessionRestrictionKeepAll | AudioSessionRestrictionKeepCategoryAndMode)) {
    IOS_AUDIO_LOG(kLogError, kFunc) << "Can not enableSpeaker configure session";
  } else {
    std::string target_category;
    uint64_t target_options;
    SpeakerTargets(false, enable, &target_category, &target_options);
    if (category() == target_category && categoryOptions() == target_options) {
      IOS_AUDIO_LOG(kLogInfo, kFunc) << "No need enableSpeaker set category to: " << target_category
                                     << ", options :" << target_options;
    } else if (!setCategory(target_category, target_options, &e)) {
      IOS_AUDIO_LOG(kLogError, kFunc) << "Can not enableSpeaker categoryOptions: " << e.description;
    }
  }
  // Comes after setCategory because an override lasts just until the route changes, and a category
  // change can cause that.
  const bool ok = overrideOutputAudioPort(
      enable ? platform::kAudioSessionPortOverrideSpeaker : platform::kAudioSessionPortOverrideNone,
      &e);
  if (!ok) IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to switchSpeaker: " << e.description;
  return ok;
}

// Refuses outright under the restrictions, because it works through the category options and makes
// no port override. A change needs the configuration lock, as in enableSpeaker.
bool RTCAudioSession::resetSpeaker(bool enable) {
  static const char kFunc[] = "-[RTCAudioSession(Configuration) resetSpeaker:]";
  const int32_t restriction = audioSessionRestriction();
  if (restriction & (AudioSessionRestrictionKeepAll | AudioSessionRestrictionKeepCategoryAndMode)) {
    IOS_AUDIO_LOG(kLogError, kFunc) << "Can not enableSpeaker to: " << enable;
    IOS_AUDIO_LOG(kLogError, kFunc) << "CurrentAudioSessionRestriction is: " << restriction;
    return false;
  }
  std::string target_category;
  uint64_t target_options;
  SpeakerTargets(true, enable, &target_category, &target_options);
  if (category() == target_category && categoryOptions() == target_options) {
    IOS_AUDIO_LOG(kLogInfo, kFunc) << "No need enableSpeaker set category to: " << target_category
                                   << ", options :" << target_options;
    return true;
  }
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "enableSpeaker current category: " << category()
                                 << ", options :" << categoryOptions() << " mode:" << mode();
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "enableSpeaker set category to: " << target_category
                                 << ", options :" << target_options;
  RTCAudioError e;
  const bool ok = setCategory(target_category, target_options, &e);
  if (!ok) IOS_AUDIO_LOG(kLogError, kFunc) << "Can not enableSpeaker to: " << e.description;
  return ok;
}

// True means the built-in receiver is not among the outputs, so headphones or an empty route also
// give true. The default-to-speaker option is logged and does not affect the result.
bool RTCAudioSession::isSpeakerEnabled() {
  bool enabled = true;
  for (const auto& port : currentRoute().outputs)
    if (port.port_type == platform::kAudioSessionPortBuiltInReceiver) enabled = false;
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession(Configuration) isSpeakerEnabled]")
      << "isSpeakerEnabled:" << enabled << " defaultToSpeaker:"
      << ((categoryOptions() & platform::kAudioSessionOptionDefaultToSpeaker) != 0);
  return enabled;
}
