// The Linux stand-in for the mobile OS's shared audio session: category, mode and options,
// activation, hardware sample rate and I/O buffer duration, channel counts, the current route
// (computed from the attached devices and the speaker override) and the output volume.
// Notifications are delivered synchronously on the thread that caused them, to every listener.
//
// Hardware model: rate 48000 Hz by default, supported rates 8000, 16000, 44100 and 48000; a
// supported preferred rate takes effect at activation (posting a route change of reason 8);
// the granted I/O buffer is clamp(round(duration x rate), 64, 4096) frames. The built-in
// microphone, receiver and speaker are always present; tests attach the others.
#ifndef PLATFORM_AUDIO_AUDIO_SESSION_H_
#define PLATFORM_AUDIO_AUDIO_SESSION_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Categories, modes and port types, by the platform's names.
extern const char kAudioSessionCategoryAmbient[];
extern const char kAudioSessionCategorySoloAmbient[];
extern const char kAudioSessionCategoryPlayback[];
extern const char kAudioSessionCategoryRecord[];
extern const char kAudioSessionCategoryPlayAndRecord[];
extern const char kAudioSessionModeDefault[];
extern const char kAudioSessionModeVoiceChat[];
extern const char kAudioSessionModeVideoChat[];
extern const char kAudioSessionModeMeasurement[];
extern const char kAudioSessionPortBuiltInMic[];
extern const char kAudioSessionPortHeadsetMic[];
extern const char kAudioSessionPortBuiltInReceiver[];
extern const char kAudioSessionPortBuiltInSpeaker[];
extern const char kAudioSessionPortHeadphones[];
extern const char kAudioSessionPortBluetoothA2DP[];
extern const char kAudioSessionPortBluetoothHFP[];
extern const char kAudioSessionPortBluetoothLE[];
extern const char kAudioSessionPortUSBAudio[];
extern const char kAudioSessionPortLineOut[];

// Category option bits.
constexpr uint64_t kAudioSessionOptionMixWithOthers = 0x1;
constexpr uint64_t kAudioSessionOptionDuckOthers = 0x2;
constexpr uint64_t kAudioSessionOptionAllowBluetooth = 0x4;
constexpr uint64_t kAudioSessionOptionDefaultToSpeaker = 0x8;
// setActive option: notify others on deactivation.
constexpr uint64_t kAudioSessionSetActiveNotifyOthersOnDeactivation = 1;
// Output-port overrides.
constexpr uint32_t kAudioSessionPortOverrideNone = 0;
constexpr uint32_t kAudioSessionPortOverrideSpeaker = 0x73706B72;  // 'spkr'

// Error codes of the platform session.
constexpr int64_t kAudioSessionErrorInsufficientPriority = 0x21707269;  // '!pri'
constexpr int64_t kAudioSessionErrorSiri = 0x73697269;                  // 'siri'
constexpr int64_t kAudioSessionErrorCannotStartPlaying = 0x21706C61;    // '!pla'
constexpr int64_t kAudioSessionErrorCannotStartRecording = 0x21726563;  // '!rec'
constexpr int64_t kAudioSessionErrorBadParam = -50;
extern const char kAudioSessionErrorDomain[];

// Route-change reasons.
enum AudioSessionRouteChangeReason : uint32_t {
  kRouteChangeReasonUnknown = 0,
  kRouteChangeReasonNewDeviceAvailable = 1,
  kRouteChangeReasonOldDeviceUnavailable = 2,
  kRouteChangeReasonCategoryChange = 3,
  kRouteChangeReasonOverride = 4,
  kRouteChangeReasonWakeFromSleep = 6,
  kRouteChangeReasonNoSuitableRouteForCategory = 7,
  kRouteChangeReasonRouteConfigurationChange = 8,
};

struct AudioError {
  int64_t code = 0;
  std::string domain;
  std::string description;
};

struct AudioPortDescription {
  std::string port_type;
  std::string port_name;
};

struct AudioRouteDescription {
  std::vector<AudioPortDescription> inputs;
  std::vector<AudioPortDescription> outputs;
};

// Whether the route's outputs include a headset: a Bluetooth output (A2DP, HFP, LE) or wired
// headphones. `*bluetooth` (when given) tells whether the output that decided was Bluetooth.
bool RouteHasHeadset(const AudioRouteDescription& route, bool* bluetooth);

// Receives the session's notifications, synchronously, on the thread that caused them.
class AudioSessionListener {
 public:
  virtual ~AudioSessionListener() = default;
  // type 1 began, 0 ended; options bit 0: should resume.
  virtual void OnInterruption(uint32_t /*type*/, uint64_t /*options*/) {}
  virtual void OnRouteChange(uint32_t /*reason*/, const AudioRouteDescription& /*previous_route*/) {
  }
  virtual void OnMediaServicesWereLost() {}
  virtual void OnMediaServicesWereReset() {}
  // type 1 begin, 0 end.
  virtual void OnSilenceSecondaryAudioHint(uint32_t /*type*/) {}
  virtual void OnOutputVolumeChange(float /*new_volume*/, float /*old_volume*/) {}
  virtual void OnApplicationDidBecomeActive() {}
};

// External devices a test can attach.
enum class AudioDevice { kWiredHeadset, kWiredHeadphones, kBluetoothHfp, kBluetoothA2dp, kUsb };

class AudioSession {
 public:
  static constexpr double kDefaultHardwareRate = 48000.0;
  static constexpr int kMinIoFrames = 64;
  static constexpr int kMaxIoFrames = 4096;

  // The process-wide session; never freed.
  static AudioSession* Shared();

  void AddListener(AudioSessionListener* listener);
  // Once this returns the listener is not called again (unless removed from inside a call).
  void RemoveListener(AudioSessionListener* listener);

  std::string category();
  uint64_t categoryOptions();
  std::string mode();
  bool secondaryAudioShouldBeSilencedHint();
  AudioRouteDescription currentRoute();
  int64_t maximumInputNumberOfChannels();
  int64_t maximumOutputNumberOfChannels();
  float inputGain();
  bool isInputGainSettable();
  bool isInputAvailable();
  std::vector<std::string> inputDataSources();
  std::string inputDataSource();
  std::vector<std::string> outputDataSources();
  std::string outputDataSource();
  double sampleRate();
  double preferredSampleRate();
  int64_t inputNumberOfChannels();
  int64_t outputNumberOfChannels();
  float outputVolume();
  double inputLatency();
  double outputLatency();
  double IOBufferDuration();
  double preferredIOBufferDuration();
  bool isActive();

  // Each returns true on success; on failure fills `error` (when given).
  bool setCategory(const std::string& category, uint64_t options, AudioError* error);
  bool setMode(const std::string& mode, AudioError* error);
  bool setInputGain(float gain, AudioError* error);
  bool setPreferredSampleRate(double rate, AudioError* error);
  bool setPreferredIOBufferDuration(double duration, AudioError* error);
  bool setPreferredInputNumberOfChannels(int64_t count, AudioError* error);
  bool setPreferredOutputNumberOfChannels(int64_t count, AudioError* error);
  bool overrideOutputAudioPort(uint32_t port_override, AudioError* error);
  bool setPreferredInput(const AudioPortDescription& port, AudioError* error);
  bool setInputDataSource(const std::string& source, AudioError* error);
  bool setOutputDataSource(const std::string& source, AudioError* error);
  bool setActive(bool active, uint64_t options, AudioError* error);

  // Frames of the granted I/O buffer at the hardware rate.
  int IoBufferFrames();

  // Test controls. Each posts its notification synchronously on the calling thread.
  void AttachDevice(AudioDevice device);  // route change, reason 1
  void DetachDevice(AudioDevice device);  // route change, reason 2
  // Changes the hardware rate at once (any positive rate); route change of reason 8.
  void SetHardwareSampleRate(double rate);
  void SetOutputVolume(float volume);  // volume notification
  void BeginInterruption();
  void EndInterruption(bool should_resume);
  void PostInterruptionOfType(uint32_t type, uint64_t options);
  void PostRouteChange(uint32_t reason);
  void LoseMediaServices();
  void ResetMediaServices();
  void PostSilenceSecondaryAudioHint(uint32_t type);
  void PostApplicationDidBecomeActive();
  // While set, activation is refused with '!pri' and an input unit does not start.
  void SetMicrophoneHeldByOtherApp(bool held);
  // Without a built-in microphone and with no external input the session has no input.
  void SetBuiltInMicrophonePresent(bool present);
  bool MicrophoneHeldByOtherApp();
  // The next calls of the named operation fail with `code` (0 clears).
  void FailSetCategory(int64_t code);
  void FailSetMode(int64_t code);
  void FailSetActive(int64_t code);
  void FailOverride(int64_t code);
  void FailPreferredInputChannels(int64_t code);
  // Back to the initial state (no listeners are removed).
  void ResetForTesting();

 private:
  AudioSession();
  AudioRouteDescription ComputeRouteLocked() const;
  int64_t MaxInputChannelsLocked() const;
  void ApplyIoBufferLocked();
  void PostRouteChangeFrom(uint32_t reason, const AudioRouteDescription& previous);
  std::vector<AudioSessionListener*> ListenersCopy();
  static bool Fail(int64_t code, const char* what, AudioError* error);

  std::recursive_mutex mutex_;
  std::mutex listeners_mutex_;
  std::vector<AudioSessionListener*> listeners_;
  // Serialises notification delivery against RemoveListener.
  std::recursive_mutex delivery_mutex_;

  std::string category_;
  uint64_t options_ = 0;
  std::string mode_;
  bool active_ = false;
  double hardware_rate_ = kDefaultHardwareRate;
  double preferred_rate_ = 0.0;
  double preferred_io_duration_ = 0.0;
  double io_duration_ = 0.0;
  int64_t preferred_input_channels_ = 1;
  int64_t preferred_output_channels_ = 2;
  uint32_t port_override_ = kAudioSessionPortOverrideNone;
  float output_volume_ = 0.5f;
  float input_gain_ = 1.0f;
  bool secondary_hint_ = false;
  bool wired_headset_ = false;
  bool wired_headphones_ = false;
  bool bluetooth_hfp_ = false;
  bool bluetooth_a2dp_ = false;
  bool usb_ = false;
  bool mic_held_ = false;
  bool builtin_mic_ = true;
  int64_t fail_category_ = 0;
  int64_t fail_mode_ = 0;
  int64_t fail_active_ = 0;
  int64_t fail_override_ = 0;
  int64_t fail_input_channels_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_AUDIO_SESSION_H_
