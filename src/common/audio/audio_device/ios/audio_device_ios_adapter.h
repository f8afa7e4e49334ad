// The platform device the audio device module drives: the iOS device, with either direction
// replaced by a virtual recorder or player when the configuration asks for an external one.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_DEVICE_IOS_ADAPTER_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_DEVICE_IOS_ADAPTER_H_

#include <memory>

#include "common/audio/audio_device/ios/audio_device_ios.h"
#include "common/audio/audio_device/virtual_audio_device.h"

namespace rtcore {

class AudioDeviceIOSAdapter : public AudioDeviceIOS {
 public:
  AudioDeviceIOSAdapter();
  ~AudioDeviceIOSAdapter() override;

  void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;

 private:
  bool BothVirtual() const { return recorder_ && player_; }

  std::unique_ptr<VirtualAudioRecorder> recorder_;
  std::unique_ptr<VirtualAudioPlayer> player_;
  AudioDeviceBuffer* buffer_ = nullptr;
};

// The device to hand to AudioDeviceModuleImpl::Create outside tests. Call it on the module's
// thread: the device handles its session events there.
std::unique_ptr<AudioDeviceGeneric> CreatePlatformAudioDevice();

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_DEVICE_IOS_ADAPTER_H_
