/*
 * Wraps the platform's shared audio session in one process-wide object that adds a configuration
 * lock, an activation count, interruption state and a list of delegates. Changes to the session go
 * through setters that require the configuration lock, while platform events arrive through the
 * listener methods without it. An event first updates the flags, often reapplies the activation
 * that the count asks for, and then fans out to the delegates. The flags and the delegate list are
 * guarded by a second, recursive lock, monitor_, and the counts are atomic because both paths
 * change them.
 */
#include "common/audio/audio_device/ios/rtc_audio_session.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common/audio/audio_device/ios/audio_session_log.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "platform/system/application_state.h"
#include "platform/system/thread_identity.h"

const char kRTCAudioSessionErrorDomain[] = "org.rtcore.RTCAudioSession";

namespace {

// Allocated once and never freed, so the mutex stays usable even while static objects are being
// destroyed at exit.
std::mutex& ClassMutex() {
  static std::mutex* m = new std::mutex();  // lives for the process
  return *m;
}

// Access only with ClassMutex held. The slot is never destroyed, so process exit alone does not
// run the session's destructor.
std::shared_ptr<RTCAudioSession>& SharedSlot() {
  static std::shared_ptr<RTCAudioSession>* slot = new std::shared_ptr<RTCAudioSession>();
  return *slot;
}

std::string Pointer(const void* p) {
  // Room to spare for a 64-bit address: "0x", 16 hex digits and the terminator take 19 bytes.
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Publishes to the rest of the process that the microphone is taken. It is set when an
// interruption begins or an activation is refused because audio is occupied, and cleared in
// endInterruption.
void SetMicInterrupt(bool value) {
  rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropMicInterrupt, value);
}

}  // namespace

std::shared_ptr<RTCAudioSession> RTCAudioSession::sharedInstance() {
  std::lock_guard<std::mutex> lock(ClassMutex());
  // Created under the mutex, so two threads racing on the first call get the same object. The
  // constructor therefore runs with ClassMutex held and must not call back into sharedInstance.
  // After freeInstance the next call builds a new object.
  if (!SharedSlot()) SharedSlot().reset(new RTCAudioSession());
  return SharedSlot();
}

// Detaches the shared object from platform events and drops the slot's reference. Callers that
// still hold a pointer keep a live object, but it no longer hears from the platform.
void RTCAudioSession::freeInstance() {
  std::shared_ptr<RTCAudioSession> dropped;
  {
    std::lock_guard<std::mutex> lock(ClassMutex());
    if (SharedSlot()) SharedSlot()->removeObserver();
    // Swapping into a local moves the release, and with it a possible destructor run, to the end
    // of the function, after ClassMutex has been let go.
    dropped.swap(SharedSlot());
  }
  IOS_AUDIO_LOG(kLogInfo, "+[RTCAudioSession freeInstance]") << "RTCAudioSession: freeInstance.";
}

RTCAudioSession::RTCAudioSession() : session_(platform::AudioSession::Shared()) {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession init]")
      << "RTCAudioSession (" << Pointer(this) << "): init begin";
  // Both registrations refer to this object by raw pointer, so removeObserver has to undo them
  // before it is destroyed.
  session_->AddListener(this);
  active_observer_ = platform::AddApplicationObserver(platform::ApplicationEvent::kDidBecomeActive,
                                                      [this] { OnApplicationDidBecomeActive(); });
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession init]")
      << "RTCAudioSession (" << Pointer(this) << "): init.";
}

RTCAudioSession::~RTCAudioSession() {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession dealloc]")
      << "RTCAudioSession (" << Pointer(this) << "): dealloc start.";
  // Unregister here too: a notification arriving after the last reference went away would
  // otherwise reach a freed object. Removal waits for a delivery in progress.
  removeObserver();
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession dealloc]")
      << "RTCAudioSession (" << Pointer(this) << "): dealloc end.";
}

void RTCAudioSession::removeObserver() {
  session_->RemoveListener(this);
  // The exchange hands the id to a single caller, so a second run, such as the destructor after
  // freeInstance, finds 0 and does not remove the application observer twice.
  platform::ApplicationObserverId id = active_observer_.exchange(0);
  if (id != 0) platform::RemoveApplicationObserver(id);
}

// The lock can be nested: the same thread may take it again and must then unlock once for each
// lock. The depth is raised only after entering, so it is always changed by the owner.
void RTCAudioSession::lockForConfiguration() {
  crit_.Enter();
  lock_recursion_count_.fetch_add(1);
}

// TryEnter adds a level of its own, which has to be undone as well. With a depth of 2 the section
// goes to 3, the count drops to 1 and two leaves bring the section back to 1. With a depth of 0
// only the probe's own level is left again.
void RTCAudioSession::unlockForConfiguration() {
  // Only the owning thread (or nobody) can take the lock here; another thread's call fails.
  if (!crit_.TryEnter()) return;
  // The depth changes only under the lock: 0 here means the caller never took it, and a second
  // leave would release a lock that is not held.
  if (lock_recursion_count_.load() > 0) {
    lock_recursion_count_.fetch_sub(1);
    crit_.Leave();
  }
  crit_.Leave();
}

// The gate in front of each call that changes the session. It writes *outError only on failure, so
// on success the caller's value is left for the platform call to fill.
bool RTCAudioSession::checkLock(RTCAudioError* outError) const {
  if (!isLocked()) {
    if (outError) *outError = lockError();
    return false;
  }
  return true;
}

RTCAudioError RTCAudioSession::lockError() {
  return {kRTCAudioSessionErrorLockRequired, kRTCAudioSessionErrorDomain,
          "Must call lockForConfiguration before calling this method."};
}

RTCAudioError RTCAudioSession::configurationErrorWithDescription(const std::string& description) {
  return {kRTCAudioSessionErrorConfiguration, kRTCAudioSessionErrorDomain, description};
}

// The getters from here down to preferredIOBufferDuration ask the platform session on each call
// and need no configuration lock. Nothing is cached, so two reads in a row can differ if the route
// changes in between.
std::string RTCAudioSession::category() const { return session_->category(); }
uint64_t RTCAudioSession::categoryOptions() const { return session_->categoryOptions(); }
std::string RTCAudioSession::mode() const { return session_->mode(); }
bool RTCAudioSession::secondaryAudioShouldBeSilencedHint() const {
  return session_->secondaryAudioShouldBeSilencedHint();
}
platform::AudioRouteDescription RTCAudioSession::currentRoute() const {
  return session_->currentRoute();
}
int64_t RTCAudioSession::maximumInputNumberOfChannels() const {
  return session_->maximumInputNumberOfChannels();
}
int64_t RTCAudioSession::maximumOutputNumberOfChannels() const {
  return session_->maximumOutputNumberOfChannels();
}
float RTCAudioSession::inputGain() const { return session_->inputGain(); }
bool RTCAudioSession::inputGainSettable() const { return session_->isInputGainSettable(); }
bool RTCAudioSession::inputAvailable() const { return session_->isInputAvailable(); }
std::vector<std::string> RTCAudioSession::inputDataSources() const {
  return session_->inputDataSources();
}
std::string RTCAudioSession::inputDataSource() const { return session_->inputDataSource(); }
std::vector<std::string> RTCAudioSession::outputDataSources() const {
  return session_->outputDataSources();
}
std::string RTCAudioSession::outputDataSource() const { return session_->outputDataSource(); }
double RTCAudioSession::sampleRate() const { return session_->sampleRate(); }
double RTCAudioSession::preferredSampleRate() const { return session_->preferredSampleRate(); }
int64_t RTCAudioSession::inputNumberOfChannels() const { return session_->inputNumberOfChannels(); }
int64_t RTCAudioSession::outputNumberOfChannels() const {
  return session_->outputNumberOfChannels();
}
float RTCAudioSession::outputVolume() const { return session_->outputVolume(); }
double RTCAudioSession::inputLatency() const { return session_->inputLatency(); }
double RTCAudioSession::outputLatency() const { return session_->outputLatency(); }
double RTCAudioSession::IOBufferDuration() const { return session_->IOBufferDuration(); }
double RTCAudioSession::preferredIOBufferDuration() const {
  return session_->preferredIOBufferDuration();
}

// Expands to two statements and returns on both paths, so it has to be the last thing in a braced
// function body. It also relies on the enclosing function naming its error parameter outError.
#define GUARDED(call)                     \
  if (!checkLock(outError)) return false; \
  return session_->call

bool RTCAudioSession::setCategory(const std::string& category, uint64_t options,
                                  RTCAudioError* outError) {
  GUARDED(setCategory(category, options, outError));
}
bool RTCAudioSession::setMode(const std::string& mode, RTCAudioError* outError) {
  GUARDED(setMode(mode, outError));
}
bool RTCAudioSession::setInputGain(float gain, RTCAudioError* outError) {
  GUARDED(setInputGain(gain, outError));
}
bool RTCAudioSession::setPreferredSampleRate(double rate, RTCAudioError* outError) {
  GUARDED(setPreferredSampleRate(rate, outError));
}
bool RTCAudioSession::setPreferredIOBufferDuration(double duration, RTCAudioError* outError) {
  GUARDED(setPreferredIOBufferDuration(duration, outError));
}
bool RTCAudioSession::setPreferredInputNumberOfChannels(int64_t count, RTCAudioError* outError) {
  GUARDED(setPreferredInputNumberOfChannels(count, outError));
}
bool RTCAudioSession::setPreferredOutputNumberOfChannels(int64_t count, RTCAudioError* outError) {
  GUARDED(setPreferredOutputNumberOfChannels(count, outError));
}
bool RTCAudioSession::overrideOutputAudioPort(uint32_t portOverride, RTCAudioError* outError) {
  GUARDED(overrideOutputAudioPort(portOverride, outError));
}
bool RTCAudioSession::setPreferredInput(const platform::AudioPortDescription& port,
                                        RTCAudioError* outError) {
  GUARDED(setPreferredInput(port, outError));
}
bool RTCAudioSession::setInputDataSource(const std::string& source, RTCAudioError* outError) {
  GUARDED(setInputDataSource(source, outError));
}
bool RTCAudioSession::setOutputDataSource(const std::string& source, RTCAudioError* outError) {
  GUARDED(setOutputDataSource(source, outError));
}
#undef GUARDED

// Counts activations so that several users can share one platform session. Two activations give
// one platform call and a count of 2; the first deactivation only lowers it to 1, and the second
// reaches the platform and brings it to 0.
bool RTCAudioSession::setActive(bool active, RTCAudioError* outError) {
  static const char kFunc[] = "-[RTCAudioSession setActive:error:]";
  if (!checkLock(outError)) return false;
  const int32_t count = activation_count_.load();
  if (count == 0 && !active) {
    // Only a warning: the call goes on to the decrement below, which stays at 0, and returns true
    // without touching the platform.
    IOS_AUDIO_LOG(kLogWarning, kFunc) << "Attempting to deactivate without prior activation.";
  }
  bool success = true;
  const bool is_active = isActive();
  bool platform_call = false;
  if (active) {
    if (is_active) {
      incrementActivationCount();
    } else {
      platform_call = true;
    }
  } else {
    // Only the last activation of a session that is still active switches the platform off. If an
    // interruption has already cleared the active flag, there is nothing left to switch off and
    // the count alone goes down.
    if (!(count == 1 && is_active)) {
      decrementActivationCount();
    } else if ((audioSessionRestriction() &
                (AudioSessionRestrictionNoDeactivation | AudioSessionRestrictionKeepAll)) != 0) {
      IOS_AUDIO_LOG(kLogWarning, kFunc) << "Attempting to deactivate without auth";
      // The restriction keeps the session running, yet the caller sees success. The count stays at
      // 1 and the active flag stays set, so a deactivation after the restriction is lifted can
      // still reach the platform.
      return true;
    } else {
      platform_call = true;
    }
  }
  if (platform_call) {
    RTCAudioError error;
    // On deactivation, other apps are told that they may resume the audio this session had
    // interrupted.
    const uint64_t options =
        active ? 0 : platform::kAudioSessionSetActiveNotifyOthersOnDeactivation;
    success = session_->setActive(active, options, &error);
    if (outError) *outError = success ? RTCAudioError() : error;
    if (success) {
      // Flag and count change only after the platform agreed, so a refused activation leaves both
      // as they were.
      setIsActive(active);
      if (active)
        incrementActivationCount();
      else
        decrementActivationCount();
    } else {
      // These two codes mean that something with a stronger claim holds the audio, so the
      // microphone is marked as interrupted in addition to the failure being logged.
      if (error.code == platform::kAudioSessionErrorSiri ||
          error.code == platform::kAudioSessionErrorInsufficientPriority) {
        SetMicInterrupt(true);
        IOS_AUDIO_LOG(kLogError, kFunc) << "Failed to setActive: Audio Occupied";
      }
      IOS_AUDIO_LOG(kLogError, kFunc)
          << "Failed to setActive:" << active << ". Error: " << error.description;
      // A failed deactivation still gives up the caller's activation: the count goes from 1 to 0
      // while the active flag stays true. The next activation then only raises the count, with no
      // platform call.
      if (!active) decrementActivationCount();
    }
  }
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "Number of current activations: " << activation_count_.load();
  return success;
}

bool RTCAudioSession::isActive() {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return is_active_;
}

void RTCAudioSession::setIsActive(bool active) {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  is_active_ = active;
}

int32_t RTCAudioSession::incrementActivationCount() {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession incrementActivationCount]")
      << "Incrementing activation count.";
  return activation_count_.fetch_add(1) + 1;
}

int32_t RTCAudioSession::decrementActivationCount() {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession decrementActivationCount]")
      << "Decrementing activation count.";
  // Never below 0: after an unmatched deactivation the next activation would leave the count at
  // 0, and the last deactivation would then never reach the platform session.
  int32_t count = activation_count_.load();
  // A failed exchange reloads count, so the test against 0 is repeated on the fresh value. If two
  // threads both see 1, one stores 0 and the other reloads 0 and stops. On success count still
  // holds the old value, hence the count - 1 below.
  while (count > 0 && !activation_count_.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? count - 1 : 0;
}

// For an activation made outside setActive: it is counted like any other but causes no platform
// call. It needs a matching audioSessionDidDeactivate, or the count never gets back to 0.
void RTCAudioSession::audioSessionDidActivate(platform::AudioSession* session) {
  if (session != session_) {
    IOS_AUDIO_LOG(kLogError, "-[RTCAudioSession audioSessionDidActivate:]")
        << "audioSessionDidActivate called on different AVAudioSession";
  }
  incrementActivationCount();
  setIsActive(true);
}

void RTCAudioSession::audioSessionDidDeactivate(platform::AudioSession* session) {
  if (session != session_) {
    IOS_AUDIO_LOG(kLogError, "-[RTCAudioSession audioSessionDidDeactivate:]")
        << "audioSessionDidDeactivate called on different AVAudioSession";
  }
  setIsActive(false);
  decrementActivationCount();
}

// Brings the platform session back in line with the activation count after an event: a count of 2
// asks for active, 0 for inactive. The count itself does not change, and on failure the active
// flag keeps its old value. It does not check the configuration lock, since events arrive without
// it.
void RTCAudioSession::updateAudioSessionAfterEvent() {
  const bool activate = activation_count_.load() > 0;
  RTCAudioError error;
  if (session_->setActive(activate,
                          activate ? 0 : platform::kAudioSessionSetActiveNotifyOthersOnDeactivation,
                          &error)) {
    setIsActive(activate);
  } else {
    IOS_AUDIO_LOG(kLogError, "-[RTCAudioSession updateAudioSessionAfterEvent]")
        << "Failed to set session active to " << activate << ". Error:" << error.description;
  }
}

// Marks the start of play or record use and tells the delegates; it does not activate the session.
// The delegates run while the caller still holds the configuration lock. Each successful call is
// to be paired with endRtCoreSession.
bool RTCAudioSession::beginRtCoreSession(RTCAudioError* outError) {
  if (outError) *outError = RTCAudioError();
  if (!checkLock(outError)) return false;
  rtcore_session_count_.fetch_add(1);
  notifyDidStartPlayOrRecord();
  return true;
}

bool RTCAudioSession::endRtCoreSession(RTCAudioError* outError) {
  if (outError) *outError = RTCAudioError();
  if (!checkLock(outError)) return false;
  rtcore_session_count_.fetch_sub(1);
  notifyDidStopPlayOrRecord();
  return true;
}

bool RTCAudioSession::useManualAudio() {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return use_manual_audio_;
}

void RTCAudioSession::setUseManualAudio(bool use) { setFlagAndUpdate(&use_manual_audio_, use); }

bool RTCAudioSession::isAudioEnabled() {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return is_audio_enabled_;
}

void RTCAudioSession::setIsAudioEnabled(bool enabled) {
  setFlagAndUpdate(&is_audio_enabled_, enabled);
}

bool RTCAudioSession::canPlayOrRecord() {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  // Without manual audio the answer is true whatever the enabled flag says; with it, the enabled
  // flag decides.
  return use_manual_audio_ ? is_audio_enabled_ : true;
}

// Sets one of the flags canPlayOrRecord depends on, then updates it if the flag changed.
void RTCAudioSession::setFlagAndUpdate(bool* flag, bool value) {
  {
    std::lock_guard<std::recursive_mutex> lock(monitor_);
    // Setting the same value again ends here, so it causes no recomputation and no notification.
    if (*flag == value) return;
    *flag = value;
  }
  // Called after monitor_ is released, so that the delegates it may notify do not run under the
  // lock.
  updateCanPlayOrRecord();
}

void RTCAudioSession::updateCanPlayOrRecord() {
  bool can;
  {
    std::lock_guard<std::recursive_mutex> lock(monitor_);
    can = use_manual_audio_ ? is_audio_enabled_ : true;
    // A changed flag need not change the result. Enabling audio while manual audio is off leaves
    // it at true, and the delegates hear nothing.
    if (can == can_play_or_record_) return;
    can_play_or_record_ = can;
  }
  notifyDidChangeCanPlayOrRecord(can);
}

bool RTCAudioSession::isInterrupted() {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return is_interrupted_;
}

void RTCAudioSession::setIsInterrupted(bool interrupted) {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  is_interrupted_ = interrupted;
}

// Delegates are held weakly, so registering does not keep them alive. Existing entries are not
// searched: a delegate added twice is called twice, and removeDelegate drops both entries.
void RTCAudioSession::addDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession addDelegate:]")
      << "Adding delegate: (" << Pointer(delegate.get()) << ")";
  if (!delegate) return;
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  delegates_.push_back(delegate);
  // Takes monitor_ a second time on this thread, which works because the mutex is recursive.
  removeZeroedDelegates();
}

void RTCAudioSession::removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession removeDelegate:]")
      << "Removing delegate: (" << Pointer(delegate.get()) << ")";
  if (!delegate) return;
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const std::weak_ptr<RTCAudioSessionDelegate>& d) {
                                    // An expired entry locks to null and cannot match, as delegate
                                    // is known to be non-null here; the purge below removes such
                                    // entries.
                                    return d.lock() == delegate;
                                  }),
                   delegates_.end());
  removeZeroedDelegates();
}

// Puts the delegate first in line for notifications. An earlier entry is erased beforehand, so it
// moves rather than doubles: pushing B onto A, B gives B, A.
void RTCAudioSession::pushDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  static const char kFunc[] = "-[RTCAudioSession pushDelegate:]";
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "push Delegate: (" << Pointer(delegate.get()) << ")";
  if (!delegate) return;
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const std::weak_ptr<RTCAudioSessionDelegate>& d) {
                                    return d.lock() == delegate;
                                  }),
                   delegates_.end());
  removeZeroedDelegates();
  delegates_.insert(delegates_.begin(), delegate);
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "after push Delegate, current size is: " << delegates_.size();
}

// Returns a copy, which lets ForEachDelegate walk the list without holding monitor_.
std::vector<std::weak_ptr<RTCAudioSessionDelegate>> RTCAudioSession::delegates() {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  return delegates_;
}

void RTCAudioSession::removeZeroedDelegates() {
  std::lock_guard<std::recursive_mutex> lock(monitor_);
  delegates_.erase(
      std::remove_if(delegates_.begin(), delegates_.end(),
                     [](const std::weak_ptr<RTCAudioSessionDelegate>& d) { return d.expired(); }),
      delegates_.end());
}

template <typename F>
void RTCAudioSession::ForEachDelegate(F&& call) {
  // Because this is a snapshot, a delegate may add or remove delegates from inside its callback
  // without disturbing the loop. One removed during the round can still get this call.
  for (const auto& weak : delegates()) {
    // The strong reference keeps the delegate alive until its callback returns; entries that have
    // already expired are skipped.
    if (std::shared_ptr<RTCAudioSessionDelegate> delegate = weak.lock()) call(delegate.get());
  }
}

void RTCAudioSession::notifyDidBeginInterruption() {
  ForEachDelegate(
      [this](RTCAudioSessionDelegate* d) { d->audioSessionDidBeginInterruption(this); });
}
void RTCAudioSession::notifyDidEndInterruptionWithShouldResumeSession(bool shouldResume) {
  ForEachDelegate(
      [&](RTCAudioSessionDelegate* d) { d->audioSessionDidEndInterruption(this, shouldResume); });
}
void RTCAudioSession::notifyDidChangeRouteWithReason(
    uint32_t reason, const platform::AudioRouteDescription& currentRoute) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidChangeRoute(this, reason, currentRoute);
  });
}
void RTCAudioSession::notifyMediaServicesWereLost() {
  ForEachDelegate(
      [this](RTCAudioSessionDelegate* d) { d->audioSessionMediaServerTerminated(this); });
}
void RTCAudioSession::notifyMediaServicesWereReset() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) { d->audioSessionMediaServerReset(this); });
}
void RTCAudioSession::notifyDidChangeCanPlayOrRecord(bool canPlayOrRecord) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidChangeCanPlayOrRecord(this, canPlayOrRecord);
  });
}
void RTCAudioSession::notifyDidStartPlayOrRecord() {
  ForEachDelegate(
      [this](RTCAudioSessionDelegate* d) { d->audioSessionDidStartPlayOrRecord(this); });
}
void RTCAudioSession::notifyDidStopPlayOrRecord() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) { d->audioSessionDidStopPlayOrRecord(this); });
}
void RTCAudioSession::notifyDidChangeOutputVolume(float volume) {
  ForEachDelegate(
      [&](RTCAudioSessionDelegate* d) { d->audioSessionDidChangeOutputVolume(this, volume); });
}
void RTCAudioSession::notifyDidDetectPlayoutGlitch(int64_t totalNumberOfGlitches) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidDetectPlayoutGlitch(this, totalNumberOfGlitches);
  });
}

int32_t RTCAudioSession::setAudioSessionOperationRestriction(int32_t restriction) {
  setAudioSessionRestriction(restriction);
  return 0;
}

std::string RTCAudioSession::description() const {
  char text[512];
  // Text beyond 511 characters is cut off. The casts to long match the %ld conversions, and the
  // const_cast is there because isActive is not a const method.
  std::snprintf(text, sizeof(text),
                "RTCAudioSession: {\n  category: %s\n  categoryOptions: %ld\n  mode: %s\n"
                "  isActive: %d\n  sampleRate: %.2f\n  IOBufferDuration: %f\n"
                "  outputNumberOfChannels: %ld\n  inputNumberOfChannels: %ld\n"
                "  outputLatency: %f\n  inputLatency: %f\n  outputVolume: %f\n}",
                category().c_str(), static_cast<long>(categoryOptions()), mode().c_str(),
                const_cast<RTCAudioSession*>(this)->isActive() ? 1 : 0, sampleRate(),
                IOBufferDuration(), static_cast<long>(outputNumberOfChannels()),
                static_cast<long>(inputNumberOfChannels()), outputLatency(), inputLatency(),
                static_cast<double>(outputVolume()));
  return text;
}

// An interruption (or another app's primary audio) began: `text` is logged under `func`.
void RTCAudioSession::beginInterruption(const char* func, const char* text) {
  IOS_AUDIO_LOG(kLogInfo, func) << text;
  // The flags change before the delegates are called, so a delegate that asks already sees an
  // inactive, interrupted session. The activation count is left alone, which is what lets
  // endInterruption restore the session.
  setIsActive(false);
  setIsInterrupted(true);
  notifyDidBeginInterruption();
  SetMicInterrupt(true);
}

void RTCAudioSession::endInterruption(const char* func, const char* text, bool should_resume) {
  IOS_AUDIO_LOG(kLogInfo, func) << text;
  setIsInterrupted(false);
  // Runs before the notification, so delegates that restart audio find the activation already
  // reapplied. It happens whatever should_resume says; that value is only passed on to the
  // delegates.
  updateAudioSessionAfterEvent();
  SetMicInterrupt(false);
  notifyDidEndInterruptionWithShouldResumeSession(should_resume);
}

void RTCAudioSession::OnInterruption(uint32_t type, uint64_t options) {
  static const char kFunc[] = "-[RTCAudioSession handleInterruptionNotification:]";
  // The numbers are AVAudioSession's own: type 1 is began and 0 is ended, and bit 0 of the options
  // says that playback should resume. Other types are ignored.
  if (type == 1) {
    beginInterruption(kFunc, "Audio session interruption began.");
  } else if (type == 0) {
    endInterruption(kFunc, "Audio session interruption ended.", (options & 1) != 0);
  }
}

namespace {

// Maps the platform's route change reasons to log text. A value without a case, such as 5, gives
// an empty string, and the caller then logs no reason line.
std::string ReasonLine(uint32_t reason, platform::AudioSession* s) {
  switch (reason) {
    case 0:
      return "Audio route changed: ReasonUnknown";
    case 1:
      return "Audio route changed: NewDeviceAvailable";
    case 2:
      return "Audio route changed: OldDeviceUnavailable";
    case 3: {
      std::ostringstream line;
      // A category change also logs the settings now in force, read from the session at this
      // moment.
      line << "Audio route changed: CategoryChange to :" << s->category()
           << " options:" << s->categoryOptions() << " mode:" << s->mode();
      return line.str();
    }
    case 4:
      return "Audio route changed: Override";
    case 6:
      return "Audio route changed: WakeFromSleep";
    case 7:
      return "Audio route changed: NoSuitableRouteForCategory";
    case 8:
      return "Audio route changed: RouteConfigurationChange";
    default:
      return std::string();
  }
}

// Lists the ports as type:name pairs. A route with no ports reads "<route inputs = ( ); outputs =
// ( )>".
std::string RouteText(const platform::AudioRouteDescription& route) {
  std::ostringstream text;
  text << "<route inputs = (";
  for (const auto& p : route.inputs) text << " " << p.port_type << ":" << p.port_name;
  text << " ); outputs = (";
  for (const auto& p : route.outputs) text << " " << p.port_type << ":" << p.port_name;
  text << " )>";
  return text.str();
}

}  // namespace

void RTCAudioSession::OnRouteChange(uint32_t reason,
                                    const platform::AudioRouteDescription& previous) {
  static const char kFunc[] = "-[RTCAudioSession handleRouteChangeNotification:]";
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "Audio route changed:";
  const std::string line = ReasonLine(reason, session_);
  if (!line.empty()) IOS_AUDIO_LOG(kLogInfo, kFunc) << line;
  // The event carries only the previous route, so the current one is read here once, and the log
  // and the delegates get the same value.
  const platform::AudioRouteDescription current = session_->currentRoute();
  IOS_AUDIO_LOG(kLogInfo, kFunc) << "Previous route: " << RouteText(previous)
                                 << "\nCurrent route:" << RouteText(current);
  notifyDidChangeRouteWithReason(reason, current);
}

void RTCAudioSession::OnMediaServicesWereLost() {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession handleMediaServicesWereLost:]")
      << "Media services were lost.";
  updateAudioSessionAfterEvent();
  notifyMediaServicesWereLost();
}

void RTCAudioSession::OnMediaServicesWereReset() {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession handleMediaServicesWereReset:]")
      << "Media services were reset.";
  // The activation is reapplied before the delegates hear of the reset, so any audio they rebuild
  // starts on the restored session state.
  updateAudioSessionAfterEvent();
  notifyMediaServicesWereReset();
}

void RTCAudioSession::OnSilenceSecondaryAudioHint(uint32_t type) {
  static const char kFunc[] = "-[RTCAudioSession handleSilenceSecondaryAudioHintNotification:]";
  // Handled as an interruption: 1 means that another app's primary audio began, 0 that it stopped.
  // This hint has no resume option, so the end always passes true.
  if (type == 1) {
    beginInterruption(kFunc, "Another application's primary audio has started.");
  } else if (type == 0) {
    endInterruption(kFunc, "Another application's primary audio has stopped.", true);
  }
}

void RTCAudioSession::OnOutputVolumeChange(float new_volume, float /*old_volume*/) {
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession observeValueForKeyPath:ofObject:change:context:]")
      << "OutputVolumeDidChange to " << new_volume;
  notifyDidChangeOutputVolume(new_volume);
}

void RTCAudioSession::OnApplicationDidBecomeActive() {
  const bool interrupted = isInterrupted();
  IOS_AUDIO_LOG(kLogInfo, "-[RTCAudioSession handleApplicationDidBecomeActive:]")
      << "Application became active after an interruption. Treating as interruption  end. "
         "isInterrupted changed from "
      << interrupted << " to 0.";
  // The platform does not promise an end event for every interruption, so coming to the foreground
  // counts as one. The session is touched only if an interruption was pending, but the delegates
  // are told to resume in either case.
  if (interrupted) {
    setIsInterrupted(false);
    updateAudioSessionAfterEvent();
  }
  notifyDidEndInterruptionWithShouldResumeSession(true);
}

std::string StdStringFromPlatformString(const char* text) {
  // Building a std::string from a null pointer is undefined, so null becomes an empty string.
  return text ? std::string(text) : std::string();
}

std::string CurrentThreadDescription() {
  // Zero-filled, so a thread without a name, or a failed lookup, prints an empty name.
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  std::ostringstream text;
  text << "<Thread: " << Pointer(reinterpret_cast<void*>(pthread_self()))
       << ">{number = " << platform::CurrentThreadId() << ", name = " << name << "}";
  return StdStringFromPlatformString(text.str().c_str());
}
