// The platform audio device: playout and recording over the shared audio session and one
// voice-processing audio unit for both directions. Every control operation and every session
// event handler runs on the thread that constructed the device (the module's thread; checked
// in debug builds); the session observer calls may come from any thread and post there; the
// unit's two callbacks run on the real-time I/O thread and reach the audio device buffer
// through the fine audio buffer.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_DEVICE_IOS_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_DEVICE_IOS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/audio/audio_device/audio_device_generic.h"
#include "common/audio/audio_device/ios/audio_session_observer.h"
#include "common/audio/audio_device/ios/voice_processing_audio_unit.h"
#include "common/rtcore/rtc_base/message_queue.h"

class RTCAudioSessionDelegateAdapter;
class RTCAudioSessionConfiguration;

namespace rtc {
class Thread;
}

namespace rtcore {

class FineAudioBuffer;

// One object takes all four roles, so a single session event crosses two of its interfaces: it
// arrives at an observer method on some thread, is queued with a MessageId, and comes back through
// OnMessage on the device's thread. Fields touched only on that thread are plain, while those
// shared with the I/O callbacks or other threads have to be atomic.
class AudioDeviceIOS : public AudioDeviceGeneric,
                       public AudioSessionObserver,
                       public VoiceProcessingAudioUnitObserver,
                       public rtc::MessageHandler {
 public:
  // Session-event messages.
  enum MessageId : uint32_t {
    kMessageInterruptionBegin = 0,
    kMessageInterruptionEnd = 1,
    kMessageValidRouteChange = 2,
    kMessageDeviceChange = 3,
    kMessageCanPlayOrRecordChange = 4,
    // The one id with no counterpart among the AudioSessionObserver overrides, since a glitch is
    // not a session event.
    kMessagePlayoutGlitchDetected = 5,
    kMessageOutputVolumeChange = 6,
    kMessageRouteConfigurationChange = 7,
    kMessageMediaServerReset = 8,
  };
  static constexpr uint16_t kFixedDelayMs = 30;

  AudioDeviceIOS();
  // Must be defined where FineAudioBuffer is a complete type, because unique_ptr needs the full
  // definition to delete it. Defaulting the destructor here would not compile against the forward
  // declaration alone.
  ~AudioDeviceIOS() override;

  // AudioDeviceGeneric.
  int32_t SetConfig(const AudioDeviceConfig& config) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override { return initialized_; }
  int32_t InitPlayout() override;
  // Shares its flag with RecordingIsInitialized, as one audio unit serves both directions. Once
  // audio_initialized_ is set, both queries return true, even if only InitPlayout was called.
  bool PlayoutIsInitialized() const override { return audio_initialized_; }
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override { return audio_initialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  // An atomic read, so it can be asked from any thread, unlike the initialization queries, which
  // read plain bools.
  bool Playing() const override { return is_playing_.load() != 0; }
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return is_recording_.load() != 0; }
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;
  // Follows the current config, so the answer can change after SetConfig.
  bool BuiltInAECIsAvailable() const override { return config_.enable_voip_mode; }
  // Ignores its argument and returns 0 either way; passing false does not turn echo cancellation
  // off.
  int32_t EnableBuiltInAEC(bool) override { return 0; }
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t ResetSpeakerphone(bool enable) override;
  bool SpeakerphoneTarget() const override { return speaker_target_; }
  int32_t SetAudioSessionOperationRestriction(int32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;
  void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) override;

  // AudioSessionObserver: any thread; each posts to the device's thread.
  void OnInterruptionBegin() override;
  void OnInterruptionEnd() override;
  // The route type has to travel with the posted message, because the handler runs later, after
  // this call's arguments are gone.
  void OnValidRouteChange(int route_type) override;
  void OnDeviceChange(int route_type) override;
  void OnCanPlayOrRecordChange(bool can_play_or_record) override;
  void OnChangedOutputVolume() override;
  void OnRouteConfigurationChange(int route_type) override;
  void OnMediaServerReset() override;

  // VoiceProcessingAudioUnitObserver: the real-time thread.
  platform::OSStatus OnDeliverRecordedData(platform::AudioUnitRenderActionFlags* flags,
                                           const platform::AudioTimeStamp* time_stamp,
                                           uint32_t bus_number, uint32_t num_frames,
                                           platform::AudioBufferList* io_data) override;
  // Runs against the hardware's deadline: taking a lock, allocating or waiting here can make the
  // block late and be heard as a gap.
  platform::OSStatus OnGetPlayoutData(platform::AudioUnitRenderActionFlags* flags,
                                      const platform::AudioTimeStamp* time_stamp,
                                      uint32_t bus_number, uint32_t num_frames,
                                      platform::AudioBufferList* io_data) override;

  void OnMessage(rtc::Message* msg) override;

  // For tests.
  int64_t glitch_count() const { return glitch_count_.load(); }
  int GetAudioSessionScene(bool for_recording) const;
  // Borrowed pointer: audio_unit_ keeps ownership, so it is null while no unit exists and dangles
  // once the unit is replaced or destroyed.
  VoiceProcessingAudioUnit* audio_unit_for_testing() { return audio_unit_.get(); }
  const AudioDeviceConfig& config() const { return config_; }

 protected:
  // Null until a buffer has been attached.
  AudioDeviceBuffer* audio_device_buffer_ = nullptr;

 private:
  bool InitPlayOrRecord();
  void ShutdownPlayOrRecord();
  bool CreateAudioUnit();
  bool ConfigureAudioSession();
  void UnconfigureAudioSession();
  void SetupAudioBuffersForActiveAudioSession();
  void UpdateAudioDevicebuffer();
  void UpdateAudioSessionScene(int scene);
  bool IsHighQualityWiredHeadset() const;
  void UpdateSpeakerStats();
  bool BeginReset(const char* name, bool* was_playing, bool* was_recording);
  bool CanChangeSpeakerStats();
  void UpdateAudioSessionPortInfo();
  void UpdateMediaVolume();
  void UpdateAudioUnit(bool can_play_or_record);
  void HandleSampleRateChange(float rate);
  bool ResetAudioSessionConfiguration();
  // The Handle methods run on the device's thread, which lets them use the plain fields below
  // without a lock. Calling one straight from an observer method would race with the control
  // operations.
  void HandleInterruptionBegin();
  void HandleInterruptionEnd();
  void HandleValidRouteChange(int route_type);
  void HandleDeviceChange(int route_type);
  void HandleCanPlayOrRecordChange(bool can_play_or_record);
  void HandlePlayoutGlitchDetected();
  void HandleOutputVolumeChange();
  void HandleRouteConfigurationChange(int route_type);
  void HandleMediaServerReset();
  void NotifyRouteType(int route_type);
  // The data argument defaults to null for events that carry no value, such as an interruption
  // beginning.
  void PostToThread(const char* poster, uint32_t id, rtc::MessageData* data = nullptr);

  AudioDeviceConfig config_;
  std::atomic<int32_t> record_reentry_flag_{0};
  std::atomic<int32_t> playout_reentry_flag_{0};
  // Fixed at construction and not owned, so the thread has to outlive the device.
  rtc::Thread* const thread_;
  AudioParameters playout_params_;
  AudioParameters record_params_;
  std::unique_ptr<VoiceProcessingAudioUnit> audio_unit_;
  // Declared after audio_unit_ and therefore destroyed before it. The unit's callbacks go through
  // this buffer, so the unit must be stopped before the members are torn down.
  std::unique_ptr<FineAudioBuffer> fine_buffer_;
  std::vector<int8_t> record_buffer_;  // capacity only grows
  // Kept apart from the vector because its storage may be larger than the current block needs.
  size_t record_buffer_size_ = 0;
  // Read on the real-time thread.
  std::atomic<int32_t> is_recording_{0};
  std::atomic<int32_t> is_playing_{0};
  // Not atomic, unlike is_recording_, so the I/O callbacks must not read it.
  int32_t record_requested_ = 0;
  int32_t playout_requested_ = 0;
  int32_t is_resetting_ = 0;
  bool initialized_ = false;
  bool audio_initialized_ = false;
  std::atomic<bool> interrupted_{false};
  std::shared_ptr<RTCAudioSessionDelegateAdapter> session_adapter_;
  std::shared_ptr<RTCAudioSessionConfiguration> user_configuration_;
  bool session_configured_ = false;
  std::atomic<int64_t> glitch_count_{0};
  // Each of these counters is atomic by itself, but they do not change as a set: a reader may see
  // a new time alongside an old count.
  std::atomic<int64_t> last_playout_callback_ms_{0};
  std::atomic<int64_t> playout_callback_count_{0};
  // Starts true, so SpeakerphoneTarget reports the speaker until something changes it.
  bool speaker_target_ = true;
  std::atomic<int64_t> last_volume_change_ms_{0};
  bool first_route_change_ = true;
  bool hq_headset_active_ = false;
  bool volume_raised_ = false;
  bool mic_in_use_ = false;
  int32_t device_volume_type_ = 0;
  int32_t last_route_type_ = 0;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_DEVICE_IOS_H_
