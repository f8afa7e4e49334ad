// Owns the audio device module and the thread "AudioDeviceModule" that drives it. Every block
// the microphone delivers becomes a stamped raw audio frame for the registered transport (the
// audio process plugin) and is shown to the host's observer; playout requests are answered
// from the same transport. Start failures and device events go to the engine as messages.
//
// Public operations come from the engine queue and run on this plugin's queue, the lifecycle
// ones then on the device thread. The capture and playout callbacks come on the device's
// audio threads: they read the states, flags and mask as atomics and call the transport and
// observer under a shared lock, so a registration change waits for calls in flight.
#ifndef PLUGINS_AUDIO_DEVICE_PLUGIN_H_
#define PLUGINS_AUDIO_DEVICE_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/audio/audio_device/audio_device_defines.h"
#include "common/audio/audio_device/audio_device_monitor.h"
#include "core/plugin_interface.h"

namespace rtc {
class Thread;
}  // namespace rtc

namespace rtcore {
class AudioDeviceGeneric;
class AudioDeviceModuleImpl;
}  // namespace rtcore

namespace avcore {

class AudioDataObserver;
class VYXAudioTransport;

constexpr int32_t kAudioDevicePluginId = 0;

// Result and event codes.
constexpr int32_t kAudioCaptureInvalidState = 0x10005001;
constexpr int32_t kAudioCaptureMicOpenFailed = 0x10005004;
constexpr int32_t kAudioPlayoutOpenFailed = 0x10005008;
constexpr int32_t kAudioPlayoutInvalidState = 0x10005009;
constexpr int32_t kAudioOpenMicSuccess = 0x10005502;

// Parties that need playout.
constexpr int32_t kPlayoutReasonMusic = 1;
constexpr int32_t kPlayoutReasonEarBack = 2;

// Capture and playout states.
constexpr int32_t kAudioStateNone = 0;
constexpr int32_t kAudioStateInitialised = 1;
constexpr int32_t kAudioStateStarted = 3;
constexpr int32_t kAudioStateStopped = 7;

constexpr int32_t kAudioSourceIdUnset = -111;

struct AudioDeviceConfig {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t audio_format = 2;
  int32_t audio_scene = 1;
  int32_t session_restriction = 0;
};

// Kind 0 carries the host's mute flag; the muting itself happens in the process plugin.
struct AudioParamReq {
  int64_t word0 = 0;
  int64_t word1 = 0;
  int32_t kind = 0;
  uint8_t value = 0;
};

class AudioDevicePlugin : public PluginInterface,
                          public rtcore::AudioTransport,
                          public rtcore::AudioDeviceListenerInterface {
 public:
  AudioDevicePlugin(MicroCoreHandler* core, int32_t id);
  ~AudioDevicePlugin() override;

  int32_t InitDevice(const AudioDeviceConfig& config);
  int32_t RegisterAudioTransport(VYXAudioTransport* transport);
  int32_t RegisterAudioDataObserver(std::shared_ptr<AudioDataObserver> observer);
  int32_t UnRegisterAudioDataObserver();
  int32_t StartCapture();
  int32_t StopCapture();
  int32_t StartPlayout();
  int32_t StopPlayout();
  int32_t StartPlayoutFor(int32_t reasons);
  int32_t StopPlayoutFor(int32_t reasons);
  int32_t UnInitDevice();
  int32_t ParamReq(const AudioParamReq& req);

  int32_t capture_state() const { return capture_state_.load(); }
  int32_t playout_state() const { return playout_state_.load(); }
  int32_t measured_capture_rate() const { return measured_rate_.load(); }
  // The sample rate the device was initialised with; 0 before. Any thread.
  int32_t current_sample_rate() const { return sample_rate_.load(); }

  // Makes the device of the next module instead of the platform's; before InitDevice.
  using DeviceFactory = std::function<std::unique_ptr<rtcore::AudioDeviceGeneric>()>;
  void SetDeviceFactoryForTesting(DeviceFactory factory) { device_factory_ = std::move(factory); }

  // Written by the engine with the process plugin's capture source id; every frame carries it.
  std::atomic<int32_t> capture_source_id{kAudioSourceIdUnset};

  // PluginInterface.
  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // rtcore::AudioTransport, on the device's audio threads.
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                  size_t bytes_per_sample, size_t channels, uint32_t sample_rate,
                                  uint32_t total_delay_ms, int32_t clock_drift,
                                  uint32_t current_mic_level, bool key_pressed,
                                  uint32_t& new_mic_level) override;
  // Stamps the block with its first sample's capture time (the arrival time when unknown).
  int32_t RecordedDataIsAvailableAt(const void* samples, size_t samples_per_channel,
                                    size_t bytes_per_sample, size_t channels, uint32_t sample_rate,
                                    uint32_t total_delay_ms, int32_t clock_drift,
                                    uint32_t current_mic_level, bool key_pressed,
                                    int64_t capture_time_us, uint32_t& new_mic_level) override;
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
                           uint32_t sample_rate, void* samples, size_t& samples_out,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;

  // rtcore::AudioDeviceListenerInterface.
  void OnCollectAudioDeviceEvent(const rtcore::AudioDeviceEventMessage& message) override;
  void OnAudioDeviceInterrupted(bool interrupted) override;
  void OnAudioDeviceChangedEvent(int32_t device_type) override;
  void OnAudioDeviceResetEvent() override;
  void OnAudioSourceChangedEvent() override;
  void OnReservedDeviceEvent1(int32_t) override {}
  void OnReservedDeviceEvent2(int32_t) override {}
  void OnIOSAudioRouteChangeEvent(int32_t) override {}

 private:
  // Runs `body` on the plugin queue, then on the device thread; its result.
  template <typename F>
  int32_t RunOnDevice(const char* location, F&& body);
  int32_t InitDeviceOnThread(const AudioDeviceConfig& config);
  int32_t StartCaptureOnThread();
  int32_t StopCaptureOnThread();
  int32_t StartPlayoutOnThread();
  int32_t StopPlayoutOnThread();
  int32_t UnInitDeviceOnThread();
  void SendCaptureEvent(int64_t code);
  void ResetRateWindow();
  void MeasureCaptureRate(int64_t pts, int64_t samples);

  std::unique_ptr<rtc::Thread> device_thread_;
  DeviceFactory device_factory_;
  rtcore::AudioDeviceModuleImpl* device_ = nullptr;  // one reference held; device thread only
  std::atomic<int32_t> capture_state_{kAudioStateNone};
  std::atomic<int32_t> playout_state_{kAudioStateNone};
  std::atomic<int32_t> playout_reasons_{0};
  AudioDeviceConfig config_;  // device thread only
  std::atomic<int32_t> sample_rate_{0};
  std::atomic<bool> capture_interrupted_{false};

  // Guards the transport and the observer: audio threads share it while calling them.
  std::shared_mutex callback_lock_;
  VYXAudioTransport* transport_ = nullptr;
  std::shared_ptr<AudioDataObserver> observer_;

  // Capture-rate window: advanced on the capture thread, reset on the device thread.
  std::atomic<int64_t> rate_window_start_us_{0};
  std::atomic<int64_t> rate_window_samples_{0};
  std::atomic<int32_t> measured_rate_{0};

  std::shared_ptr<PluginLinkInfo> link_;  // plugin queue only; carries nothing
  std::atomic<bool> link_changed_{false};
};

}  // namespace avcore

#endif  // PLUGINS_AUDIO_DEVICE_PLUGIN_H_
