// The platform device interface the audio device module drives. Each operation has the answer
// a device gives when it does not implement it: the interface's own defaults ("Not supported
// on this platform") and the iOS device's "not implemented" answers.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_GENERIC_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_GENERIC_H_

#include <cstddef>
#include <cstdint>

#include "common/audio/audio_device/audio_device_config.h"
#include "common/audio/audio_device/audio_device_defines.h"

namespace rtcore {

// A forward declaration is enough because AttachAudioBuffer takes only a pointer; a device that
// calls into the buffer must include its header.
class AudioDeviceBuffer;

// Receiver of the platform device's events (the module).
class IAudioDeviceEventListener {
 public:
  // Public and virtual, so a listener may be deleted through this interface.
  virtual ~IAudioDeviceEventListener() = default;
  // All the callbacks are pure, so a listener has to define each one, the reserved ones included,
  // even if the body is empty.
  virtual void OnAudioDeviceChanged(int32_t route_type) = 0;
  virtual void OnAudioDeviceInterrupted(bool interrupted) = 0;
  virtual void OnAudioSourceChanged() = 0;
  virtual void OnReservedDeviceEvent1(int32_t value) = 0;
  virtual void OnReservedDeviceEvent2(int32_t value) = 0;
  virtual void IOSAudioRouteChangeCallback(int32_t route_type) = 0;
};

// Pure virtual operations are the ones every platform must supply: life cycle, start and stop,
// delays, resets, audio parameters and routing. The others may be left alone, but their defaults
// differ: some return -1, some return 0 as if the work were done, and only part of them log. Check
// the default before relying on a result from a device that does not override the operation.
class AudioDeviceGeneric {
 public:
  virtual ~AudioDeviceGeneric() = default;

  virtual int32_t ActiveAudioLayer(int32_t* audio_layer) const;
  // An override should call this version or set event_listener_ itself; otherwise the member stays
  // null.
  virtual void SetAudioDeviceEventListener(IAudioDeviceEventListener* listener);
  virtual int32_t SetConfig(const AudioDeviceConfig& config) = 0;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;
  virtual int16_t PlayoutDevices();
  virtual int16_t RecordingDevices();
  virtual int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid);
  virtual int32_t RecordingDeviceName(uint16_t index, char* name, char* guid);
  // These reserved calls succeed quietly, while ReservedOperation further down fails.
  virtual int32_t PlayoutDeviceReserved() { return 0; }
  virtual int32_t RecordingDeviceReserved() { return 0; }
  // Two overloads told apart only by argument type: a uint16_t index or an int32_t device kind. A
  // derived class that overrides just one hides the other for calls made through the derived type,
  // unless it adds a using-declaration. The same goes for SetRecordingDevice.
  virtual int32_t SetPlayoutDevice(uint16_t index);
  virtual int32_t SetPlayoutDevice(int32_t device_kind);
  virtual int32_t SetRecordingDevice(uint16_t index);
  virtual int32_t SetRecordingDevice(int32_t device_kind);
  virtual int32_t PlayoutIsAvailable(bool* available);
  // The interface does not enforce an order between initialising and starting; each device has to
  // handle a start that comes without an init.
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool* available);
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  // The inline defaults that return -1 do so without logging, so the result is the only sign of
  // failure.
  virtual int32_t SetAGC(bool) { return -1; }
  virtual bool AGC() const { return false; }
  virtual int32_t SetWaveOutVolume(uint16_t, uint16_t) { return -1; }
  // On -1 the outputs are left untouched, so callers must test the result before reading them.
  // This holds for the other getters here that return -1 inline.
  virtual int32_t WaveOutVolume(uint16_t*, uint16_t*) const { return -1; }
  // Speaker and microphone count as initialised from the start, so a caller that checks this first
  // is not blocked, even though the volume calls below fail by default.
  virtual int32_t InitSpeaker() { return 0; }
  virtual bool SpeakerIsInitialized() const { return true; }
  virtual int32_t InitMicrophone() { return 0; }
  virtual bool MicrophoneIsInitialized() const { return true; }
  // The default succeeds and writes false, which steers callers away from the volume calls that
  // would return -1.
  virtual int32_t SpeakerVolumeIsAvailable(bool* available);
  virtual int32_t SetSpeakerVolume(uint32_t) { return -1; }
  virtual int32_t SpeakerVolume(uint32_t*) const { return -1; }
  virtual int32_t SpeakerVolumeUpperBound(uint32_t*) const { return -1; }
  virtual int32_t SpeakerVolumeLowerBound(uint32_t*) const { return -1; }
  virtual int32_t SpeakerVolumeStepSize(uint16_t*) const { return -1; }
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available);
  virtual int32_t SetMicrophoneVolume(uint32_t) { return -1; }
  virtual int32_t MicrophoneVolume(uint32_t*) const { return -1; }
  virtual int32_t MicrophoneVolumeUpperBound(uint32_t*) const { return -1; }
  virtual int32_t MicrophoneVolumeLowerBound(uint32_t*) const { return -1; }
  virtual int32_t MicrophoneVolumeStepSize(uint16_t*) const { return -1; }
  virtual int32_t SpeakerMuteIsAvailable(bool* available);
  virtual int32_t SetSpeakerMute(bool) { return -1; }
  virtual int32_t SpeakerMute(bool*) const { return -1; }
  virtual int32_t MicrophoneMuteIsAvailable(bool* available);
  virtual int32_t SetMicrophoneMute(bool) { return -1; }
  virtual int32_t MicrophoneMute(bool*) const { return -1; }
  virtual int32_t MicrophoneBoostIsAvailable(bool* available);
  virtual int32_t SetMicrophoneBoost(bool) { return -1; }
  // Unlike the boost level getters below, this one succeeds by default and reports boost as off.
  virtual int32_t MicrophoneBoost(bool* enabled) const;
  virtual int32_t MicrophoneBoostLevel(float*) const { return -1; }
  virtual int32_t MicrophoneBoostLevelRange(float*, float*, float*) const { return -1; }
  virtual int32_t SetMicrophoneBoostLevel(float) { return -1; }
  virtual int32_t StereoPlayoutIsAvailable(bool* available);
  virtual int32_t SetStereoPlayout(bool enable);
  virtual int32_t StereoPlayout(bool* enabled) const;
  virtual int32_t StereoRecordingIsAvailable(bool* available);
  virtual int32_t SetStereoRecording(bool enable);
  virtual int32_t StereoRecording(bool* enabled) const;
  virtual int32_t SetPlayoutBuffer(int32_t, uint16_t) { return -1; }
  virtual int32_t PlayoutBuffer(int32_t*, uint16_t*) const { return -1; }
  // The delay is a uint16_t in milliseconds, so a device cannot report more than 65535.
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t RecordingDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t CPULoad(uint16_t*) const { return -1; }
  // Fails with a logged error by default, so a platform whose rate can be changed must override
  // it.
  virtual int32_t SetRecordingSampleRate(uint32_t rate);
  virtual int32_t SetPlayoutSampleRate(uint32_t rate);
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool* enabled) const = 0;
  virtual int32_t ReservedOperation() { return -1; }
  virtual int32_t ResetRecording() = 0;
  virtual int32_t ResetPlayout() = 0;
  virtual int32_t SoundDeviceControl();
  // Pure, unlike the AGC and NS queries after it, which default to false: every platform has to
  // state whether it has built-in AEC. EnableBuiltInAEC is pure in the same way.
  virtual bool BuiltInAECIsAvailable() const = 0;
  virtual bool BuiltInAGCIsAvailable() const;
  virtual bool BuiltInNSIsAvailable() const;
  virtual bool IsHardwareEarbackSupported() const;
  virtual int32_t EnableHardwareEarback(bool enable);
  virtual int32_t SetHardwareEarbackVolume(int32_t volume);
  virtual void SetBackgroundState(bool in_background);
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual int32_t EnableBuiltInAGC(bool enable);
  virtual int32_t EnableBuiltInNS(bool enable);
  // The device fills the caller's AudioParameters, whose members start at zero.
  virtual int32_t GetPlayoutAudioParameters(AudioParameters* params) const = 0;
  virtual int32_t GetRecordAudioParameters(AudioParameters* params) const = 0;
  virtual int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) = 0;
  virtual int32_t EnableSpeakerphone(bool enable) = 0;
  virtual int32_t ResetSpeakerphone(bool enable) = 0;
  virtual bool SpeakerphoneTarget() const = 0;
  virtual int32_t SetAudioSessionOperationRestriction(int32_t restriction) = 0;
  virtual int32_t SetDeviceVolumeType(int32_t type) = 0;
  // By default a device never reports a warning or an error, and the Clear calls do nothing. A
  // device that overrides one of these queries should override the matching Clear call too, or its
  // flag cannot be reset through this interface.
  virtual bool PlayoutWarning() const { return false; }
  virtual bool PlayoutError() const { return false; }
  virtual bool RecordingWarning() const { return false; }
  virtual bool RecordingError() const { return false; }
  virtual void ClearPlayoutWarning() {}
  virtual void ClearPlayoutError() {}
  virtual void ClearRecordingWarning() {}
  virtual void ClearRecordingError() {}
  // The raw pointer shows no transfer of ownership, so the buffer has to stay alive as long as the
  // device uses it.
  virtual void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) = 0;

 protected:
  // Null until a listener is set, so devices must check it before reporting an event. It is not
  // owned and the destructor does not delete it.
  IAudioDeviceEventListener* event_listener_ = nullptr;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_GENERIC_H_
