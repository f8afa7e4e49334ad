// The one object through which the system drives the audio hardware: it owns the device it
// is given (the platform's, from CreatePlatformAudioDevice, or a test's), the audio device
// buffer and the device monitor, and forwards almost every operation to one of them. All
// operations but the Process pair are called on the owner's thread "AudioDeviceModule", the
// thread given to Create (checked in debug builds); the device is made and Create runs there
// too (the platform device adopts that thread for its session events). Reference counted:
// created with one reference, destroyed by the last Release.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_IMPL_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_IMPL_H_

#include <cstdint>
#include <memory>

#include "common/audio/audio_device/audio_device_buffer.h"
#include "common/audio/audio_device/audio_device_config.h"
#include "common/audio/audio_device/audio_device_generic.h"
#include "common/audio/audio_device/audio_device_monitor.h"
#include "common/rtcore/rtc_base/critical_section.h"

namespace rtc {
class Thread;
}

namespace rtcore {

class AudioDeviceEventObserver {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 0, kPlayoutWarning = 1 };
  virtual void OnErrorIsReported(int32_t error) = 0;
  virtual void OnWarningIsReported(int32_t warning) = 0;

 protected:
  virtual ~AudioDeviceEventObserver() = default;
};

class AudioDeviceModuleImpl : public IAudioDeviceEventListener {
 public:
  // A new module holding one reference for the caller and owning `device` (never null).
  // `id` and `flag` are not used.
  static AudioDeviceModuleImpl* Create(int32_t id, int32_t audio_layer, rtc::Thread* thread,
                                       bool flag, std::unique_ptr<AudioDeviceGeneric> device);

  virtual int AddRef() const = 0;
  virtual int Release() const = 0;

  int64_t TimeUntilNextProcess();
  void Process();
  void ProcessThreadAttached(void*) {}

  int32_t ActiveAudioLayer(int32_t* audio_layer) const;
  int32_t LastError() const { return _lastErrorCode; }
  int32_t RegisterEventObserver(AudioDeviceEventObserver* observer);
  int32_t RegisterAudioCallback(AudioTransport* transport);
  int32_t UnRegisterAudioCallback(AudioTransport* transport);
  void SetAudioDeviceEventListener(AudioDeviceListenerInterface* listener);
  int32_t SetConfig(const AudioDeviceConfig& config);
  int32_t Init();
  int32_t Terminate();
  bool Initialized() const { return _moduleInitialized; }
  int16_t PlayoutDevices();
  int16_t RecordingDevices();
  int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid);
  int32_t RecordingDeviceName(uint16_t index, char* name, char* guid);
  int32_t PlayoutIsAvailable(bool* available);
  int32_t InitPlayout();
  bool PlayoutIsInitialized() const;
  int32_t RecordingIsAvailable(bool* available);
  int32_t InitRecording();
  bool RecordingIsInitialized() const;
  int32_t StartPlayout();
  int32_t StopPlayout();
  bool Playing() const;
  int32_t StartRecording();
  int32_t StopRecording();
  bool Recording() const;
  int32_t RegistDataOberver(int32_t type, AudioCapturedDataObserver* observer);
  int32_t UnRegistDataOberver(int32_t type);
  int32_t MicrophoneBoostLevel(float* level) const;
  int32_t SetStereoPlayout(bool enable);
  int32_t StereoPlayout(bool* enabled) const;
  int32_t SetStereoRecording(bool enable);
  int32_t StereoRecording(bool* enabled) const;
  int32_t SetRecordingChannel(int32_t channel);
  int32_t SetPlayoutBuffer(int32_t type, uint16_t size_ms);
  int32_t PlayoutDelay(uint16_t* delay_ms) const;
  int32_t RecordingDelay(uint16_t* delay_ms) const;
  int32_t StartRawInputFileRecording(const char* file_name);
  int32_t RecordingSampleRate(uint32_t* rate) const;
  int32_t PlayoutSampleRate(uint32_t* rate) const;
  int32_t ResetAudioDevice() { return -1; }
  int32_t SetLoudspeakerStatus(bool enable);
  int32_t GetLoudspeakerStatus(bool* enabled) const;
  bool BuiltInAECIsAvailable() const;
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const;
  int32_t GetRecordAudioParameters(AudioParameters* params) const;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable);
  int32_t EnableSpeakerphone(bool enable);
  int32_t ResetSpeakerphone(bool enable);
  bool SpeakerphoneTarget() const;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction);
  int32_t SetDeviceVolumeType(int32_t type);
  void SetBackgroundState(bool in_background);
  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold);
  int32_t ResetRecording();
  int32_t ResetPlayout();
  void CollectAudioDeviceEvents(int32_t code, int32_t result, int64_t value);

  // Plain forwards to the device: -1 (or false) before Init, out values written only on
  // success; the Reserved pair forwards without an Init check.
  int32_t PlayoutDeviceReserved();
  int32_t RecordingDeviceReserved();
  int32_t SetPlayoutDevice(uint16_t index);
  int32_t SetPlayoutDevice(int32_t device_kind);
  int32_t SetRecordingDevice(uint16_t index);
  int32_t SetRecordingDevice(int32_t device_kind);
  int32_t SetAGC(bool enable);
  bool AGC() const;
  int32_t SetWaveOutVolume(uint16_t left, uint16_t right);
  int32_t WaveOutVolume(uint16_t* left, uint16_t* right) const;
  int32_t InitSpeaker();
  bool SpeakerIsInitialized() const;
  int32_t InitMicrophone();
  bool MicrophoneIsInitialized() const;
  int32_t SpeakerVolumeIsAvailable(bool* available);
  int32_t SetSpeakerVolume(uint32_t volume);
  int32_t SpeakerVolume(uint32_t* volume) const;
  int32_t SpeakerVolumeUpperBound(uint32_t* volume) const;
  int32_t SpeakerVolumeLowerBound(uint32_t* volume) const;
  int32_t SpeakerVolumeStepSize(uint16_t* step) const;
  int32_t MicrophoneVolumeIsAvailable(bool* available);
  int32_t SetMicrophoneVolume(uint32_t volume);
  int32_t MicrophoneVolume(uint32_t* volume) const;
  int32_t MicrophoneVolumeUpperBound(uint32_t* volume) const;
  int32_t MicrophoneVolumeLowerBound(uint32_t* volume) const;
  int32_t MicrophoneVolumeStepSize(uint16_t* step) const;
  int32_t SpeakerMuteIsAvailable(bool* available);
  int32_t SetSpeakerMute(bool enable);
  int32_t SpeakerMute(bool* enabled) const;
  int32_t MicrophoneMuteIsAvailable(bool* available);
  int32_t SetMicrophoneMute(bool enable);
  int32_t MicrophoneMute(bool* enabled) const;
  int32_t MicrophoneBoostIsAvailable(bool* available);
  int32_t SetMicrophoneBoost(bool enable);
  int32_t MicrophoneBoost(bool* enabled) const;
  int32_t MicrophoneBoostLevelRange(float* min, float* max, float* step) const;
  int32_t SetMicrophoneBoostLevel(float level);
  int32_t StereoPlayoutIsAvailable(bool* available) const;
  int32_t StereoRecordingIsAvailable(bool* available) const;
  int32_t RecordingChannel(int32_t* channel) const;
  int32_t PlayoutBuffer(int32_t* type, uint16_t* size_ms) const;
  int32_t CPULoad(uint16_t* load) const;
  int32_t StopRawInputFileRecording();
  int32_t StartRawOutputFileRecording(const char* file_name);
  int32_t StopRawOutputFileRecording();
  int32_t SetRecordingSampleRate(uint32_t rate);
  int32_t SetPlayoutSampleRate(uint32_t rate);
  bool BuiltInAGCIsAvailable() const;
  bool BuiltInNSIsAvailable() const;
  int32_t EnableBuiltInAEC(bool enable);
  int32_t EnableBuiltInAGC(bool enable);
  int32_t EnableBuiltInNS(bool enable);
  bool IsHardwareEarbackSupported() const;
  int32_t EnableHardwareEarback(bool enable);
  int32_t SetHardwareEarbackVolume(int32_t volume);

  // IAudioDeviceEventListener: relays to the registered listener.
  void OnAudioDeviceChanged(int32_t route_type) override;
  void OnAudioDeviceInterrupted(bool interrupted) override;
  void OnAudioSourceChanged() override;
  void OnReservedDeviceEvent1(int32_t value) override;
  void OnReservedDeviceEvent2(int32_t value) override;
  void IOSAudioRouteChangeCallback(int32_t route_type) override;

  // For tests.
  AudioDeviceBuffer* device_buffer() { return &_deviceBuffer; }

 protected:
  AudioDeviceModuleImpl(int32_t audio_layer, rtc::Thread* thread,
                        std::unique_ptr<AudioDeviceGeneric> device);
  ~AudioDeviceModuleImpl() override;

 private:
  rtc::CriticalSection _eventLock;
  AudioDeviceEventObserver* _ptrEventObserver = nullptr;
  // Declared before the device: the device (and its I/O thread) goes first.
  AudioDeviceBuffer _deviceBuffer;
  std::unique_ptr<AudioDeviceGeneric> _ptrAudioDevice;
  std::unique_ptr<AudioDeviceMonitor> _ptrAudioDeviceMonitor;
  AudioDeviceListenerInterface* _ptrEventListener = nullptr;
  int32_t _audioLayer;
  int64_t _lastProcessTimeMs;
  bool _moduleInitialized = false;
  int32_t _lastErrorCode = 0;
  int64_t _initCostMs = 0;
  bool _initEventReported = false;
  rtc::Thread* const _ownerThread;  // null: the caller keeps to one thread unchecked
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_IMPL_H_
