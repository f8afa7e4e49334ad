// The process-wide wrapper around the platform audio session. It is the only code that
// activates or deactivates the platform session (with a count shared by all users), it holds
// the configuration lock that every change of the session needs, and it turns the platform's
// notifications into an ordered set of delegate callbacks. Delegates are held weakly.
//
//   auto session = RTCAudioSession::sharedInstance();
//   session->lockForConfiguration();
//   session->setActive(true, &error);
//   session->unlockForConfiguration();
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "platform/audio/audio_session.h"

class RTCAudioSession;
// Just references and pointers to this type appear below, so a declaration is enough; code that
// builds or reads a configuration has to include its header.
class RTCAudioSessionConfiguration;

using RTCAudioError = platform::AudioError;

// Receivers of the session's events; every callback is optional.
class RTCAudioSessionDelegate {
 public:
  virtual ~RTCAudioSessionDelegate() = default;
  virtual void audioSessionDidBeginInterruption(RTCAudioSession* /*session*/) {}
  virtual void audioSessionDidEndInterruption(RTCAudioSession* /*session*/,
                                              bool /*shouldResumeSession*/) {}
  virtual void audioSessionDidChangeRoute(RTCAudioSession* /*session*/, uint32_t /*reason*/,
                                          const platform::AudioRouteDescription& /*route*/) {}
  virtual void audioSessionMediaServerTerminated(RTCAudioSession* /*session*/) {}
  virtual void audioSessionMediaServerReset(RTCAudioSession* /*session*/) {}
  virtual void audioSessionDidChangeCanPlayOrRecord(RTCAudioSession* /*session*/,
                                                    bool /*canPlayOrRecord*/) {}
  virtual void audioSessionDidStartPlayOrRecord(RTCAudioSession* /*session*/) {}
  virtual void audioSessionDidStopPlayOrRecord(RTCAudioSession* /*session*/) {}
  virtual void audioSessionDidChangeOutputVolume(RTCAudioSession* /*session*/,
                                                 float /*outputVolume*/) {}
  virtual void audioSessionDidDetectPlayoutGlitch(RTCAudioSession* /*session*/,
                                                  int64_t /*totalNumberOfGlitches*/) {}
};

// Operation restriction bits (see setAudioSessionOperationRestriction).
enum AudioSessionOperationRestriction : int32_t {
  AudioSessionRestrictionNone = 0,
  AudioSessionRestrictionKeepCategory = 0x01,
  // Covers the category options too: category, options and mode all stay at their live values. The
  // speaker methods also leave the category alone while this bit is set.
  AudioSessionRestrictionKeepCategoryAndMode = 0x02,
  AudioSessionRestrictionNoDeactivation = 0x04,
  // A separate bit, not the union of the ones above: 0x80 & 0x01 is 0, so a test for KeepCategory
  // does not see it. Code that respects restrictions has to test for this bit by name, as the
  // speaker methods do.
  AudioSessionRestrictionKeepAll = 0x80,
};

extern const char kRTCAudioSessionErrorDomain[];
constexpr int64_t kRTCAudioSessionErrorLockRequired = -1;
constexpr int64_t kRTCAudioSessionErrorConfiguration = -2;

// The listener base is private, so outside code cannot use this object as a platform listener. The
// private constructor and deleted copying leave sharedInstance as the way to get a session.
// Counters and flags are instance fields, so an instance made after freeInstance starts again from
// zero and false.
class RTCAudioSession : private platform::AudioSessionListener {
 public:
  // The returned pointer shares ownership: a caller that keeps it holds the old object alive after
  // freeInstance, while new callers get another instance with its own counts.
  static std::shared_ptr<RTCAudioSession> sharedInstance();
  // Unregisters and drops the shared instance; the next sharedInstance makes a fresh one.
  static void freeInstance();

  ~RTCAudioSession() override;
  RTCAudioSession(const RTCAudioSession&) = delete;
  RTCAudioSession& operator=(const RTCAudioSession&) = delete;

  void removeObserver();

  // Configuration lock: recursive, owned by the thread that entered it.
  void lockForConfiguration();
  // Does nothing when another thread holds the lock.
  void unlockForConfiguration();
  // True when some thread holds the lock, which need not be the calling one; the count says
  // nothing about who the holder is.
  bool isLocked() const { return lock_recursion_count_.load() > 0; }
  // setConfiguration and the configure and reset methods call this first and return false at once
  // if it fails, before they touch the session. outError may be null.
  bool checkLock(RTCAudioError* outError) const;
  static RTCAudioError lockError();
  static RTCAudioError configurationErrorWithDescription(const std::string& description);

  // Live properties of the platform session.
  platform::AudioSession* session() const { return session_; }
  std::string category() const;
  uint64_t categoryOptions() const;
  std::string mode() const;
  bool secondaryAudioShouldBeSilencedHint() const;
  platform::AudioRouteDescription currentRoute() const;
  int64_t maximumInputNumberOfChannels() const;
  int64_t maximumOutputNumberOfChannels() const;
  float inputGain() const;
  bool inputGainSettable() const;
  bool inputAvailable() const;
  std::vector<std::string> inputDataSources() const;
  std::string inputDataSource() const;
  std::vector<std::string> outputDataSources() const;
  std::string outputDataSource() const;
  // The rate in use now, which can differ from preferredSampleRate, the rate that was asked for.
  // configureRtCoreSession compares this one with its configuration after activation.
  double sampleRate() const;
  double preferredSampleRate() const;
  int64_t inputNumberOfChannels() const;
  int64_t outputNumberOfChannels() const;
  float outputVolume() const;
  double inputLatency() const;
  double outputLatency() const;
  double IOBufferDuration() const;
  double preferredIOBufferDuration() const;

  // Setters that need the configuration lock.
  bool setCategory(const std::string& category, uint64_t options, RTCAudioError* outError);
  bool setMode(const std::string& mode, RTCAudioError* outError);
  bool setInputGain(float gain, RTCAudioError* outError);
  bool setPreferredSampleRate(double rate, RTCAudioError* outError);
  bool setPreferredIOBufferDuration(double duration, RTCAudioError* outError);
  bool setPreferredInputNumberOfChannels(int64_t count, RTCAudioError* outError);
  bool setPreferredOutputNumberOfChannels(int64_t count, RTCAudioError* outError);
  bool overrideOutputAudioPort(uint32_t portOverride, RTCAudioError* outError);
  bool setPreferredInput(const platform::AudioPortDescription& port, RTCAudioError* outError);
  bool setInputDataSource(const std::string& source, RTCAudioError* outError);
  bool setOutputDataSource(const std::string& source, RTCAudioError* outError);

  // Counted activation.
  bool setActive(bool active, RTCAudioError* outError);
  int32_t activationCount() const { return activation_count_.load(); }
  // Not const, like the other flag getters below: the flags are guarded by monitor_, which is not
  // mutable and so cannot be locked from a const method.
  bool isActive();
  void setIsActive(bool active);
  int32_t incrementActivationCount();
  int32_t decrementActivationCount();
  void audioSessionDidActivate(platform::AudioSession* session);
  void audioSessionDidDeactivate(platform::AudioSession* session);
  void updateAudioSessionAfterEvent();

  // Play/record sessions.
  bool beginRtCoreSession(RTCAudioError* outError);
  bool endRtCoreSession(RTCAudioError* outError);
  int32_t rtCoreSessionCount() const { return rtcore_session_count_.load(); }

  // Permission and flags.
  bool useManualAudio();
  void setUseManualAudio(bool use);
  bool isAudioEnabled();
  void setIsAudioEnabled(bool enabled);
  bool canPlayOrRecord();
  void setFlagAndUpdate(bool* flag, bool value);
  void beginInterruption(const char* func, const char* text);
  void endInterruption(const char* func, const char* text, bool should_resume);
  void updateCanPlayOrRecord();
  bool isInterrupted();
  void setIsInterrupted(bool interrupted);

  // Delegates, held weakly.
  void addDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  void pushDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  // Returns a copy of the list, so a caller can walk it while delegates are added or removed. An
  // entry may have expired, so check the result of lock() before use.
  std::vector<std::weak_ptr<RTCAudioSessionDelegate>> delegates();
  void removeZeroedDelegates();

  void notifyDidBeginInterruption();
  void notifyDidEndInterruptionWithShouldResumeSession(bool shouldResume);
  void notifyDidChangeRouteWithReason(uint32_t reason,
                                      const platform::AudioRouteDescription& currentRoute);
  void notifyMediaServicesWereLost();
  void notifyMediaServicesWereReset();
  void notifyDidChangeCanPlayOrRecord(bool canPlayOrRecord);
  void notifyDidStartPlayOrRecord();
  void notifyDidStopPlayOrRecord();
  void notifyDidChangeOutputVolume(float volume);
  void notifyDidDetectPlayoutGlitch(int64_t totalNumberOfGlitches);

  // Operation restriction bits.
  int32_t audioSessionRestriction() const { return restriction_.load(); }
  // Replaces the whole mask and does not add to it: with 0x01 set, storing 0x04 leaves 0x04 and
  // lifts the category restriction. Combine with the current value to keep earlier bits.
  void setAudioSessionRestriction(int32_t restriction) { restriction_.store(restriction); }
  int32_t setAudioSessionOperationRestriction(int32_t restriction);

  std::string description() const;

  // Configuration operations (defined with the configuration).
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active,
                        bool shouldSetActive, RTCAudioError* outError);
  // Leaves the activation state and its count alone.
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration, RTCAudioError* outError);
  // Calls setActive for both values of active, so it takes part in the activation count and calls
  // have to balance.
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration, bool active,
                        RTCAudioError* outError);
  // Applies the category (with its options) and the mode and nothing else; rate, buffer duration,
  // channel counts and activation stay as they are. The active argument is ignored.
  bool resetConfigurationCategory(const RTCAudioSessionConfiguration& configuration, bool active,
                                  RTCAudioError* outError);
  void filterAudioSessionConfiguration(const RTCAudioSessionConfiguration& requested,
                                       RTCAudioSessionConfiguration* outConfig);
  // Activates the session as part of its work, so a success has to be paired later with
  // unconfigureRtCoreSession, which gives that activation back.
  bool configureRtCoreSession(RTCAudioError* outError);
  bool unconfigureRtCoreSession(RTCAudioError* outError);
  bool resetAudioSessionConfiguration(RTCAudioError* outError);
  void updateAudioSessionConfigurationWithScene(int32_t scene);
  bool configureAudioSessionWithScene(int32_t scene, RTCAudioError* outError);

  // Speaker routing.
  bool enableSpeaker(bool enable);
  // Steers output through the default-to-speaker category option, whereas enableSpeaker clears
  // that option and uses a port override.
  bool resetSpeaker(bool enable);
  bool isSpeakerEnabled();

 private:
  RTCAudioSession();

  // Platform notifications.
  void OnInterruption(uint32_t type, uint64_t options) override;
  void OnRouteChange(uint32_t reason, const platform::AudioRouteDescription& previous) override;
  void OnMediaServicesWereLost() override;
  void OnMediaServicesWereReset() override;
  void OnSilenceSecondaryAudioHint(uint32_t type) override;
  void OnOutputVolumeChange(float new_volume, float old_volume) override;
  void OnApplicationDidBecomeActive() override;

  template <typename F>
  void ForEachDelegate(F&& call);
  // Works out the category and options for the two speaker methods. It also stores the new options
  // in the shared RtCore configuration, so it is not a pure query.
  void SpeakerTargets(bool set_default_to_speaker, bool enable, std::string* category,
                      uint64_t* options);

  rtc::CriticalSection crit_;
  platform::AudioSession* const session_;
  // The counters are atomic because their getters read them without taking a lock.
  std::atomic<int32_t> activation_count_{0};
  std::atomic<int32_t> lock_recursion_count_{0};
  std::atomic<int32_t> rtcore_session_count_{0};
  std::recursive_mutex monitor_;  // the flags and the delegate list
  // Plain bools, unlike the atomic counters, so reads and writes need monitor_.
  bool is_active_ = false;
  bool use_manual_audio_ = false;
  bool is_audio_enabled_ = false;
  bool can_play_or_record_ = false;
  bool is_interrupted_ = false;
  std::atomic<int32_t> restriction_{0};
  // Weak entries do not keep a delegate alive, so the registering code must own it. A destroyed
  // delegate leaves an expired entry behind until something removes it from the vector.
  std::vector<std::weak_ptr<RTCAudioSessionDelegate>> delegates_;
  std::atomic<int64_t> active_observer_{0};
};

// Platform text as UTF-8 bytes (empty for none).
std::string StdStringFromPlatformString(const char* text);
// The printed description of the calling thread.
std::string CurrentThreadDescription();

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_H_
