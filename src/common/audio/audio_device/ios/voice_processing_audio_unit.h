// The one platform I/O audio unit that the audio device uses for capture and playout at once:
// the voice-processing unit or the plain remote I/O unit, input on or off, 16-bit interleaved
// formats both ways, the two real-time callbacks, the built-in gain control kept on, retried
// initialisation, and a state that a rebuild restores. Everything but Render and the callbacks
// runs on the audio device's thread; the object takes no lock.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_VOICE_PROCESSING_AUDIO_UNIT_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_VOICE_PROCESSING_AUDIO_UNIT_H_

#include <cstddef>
#include <cstdint>

#include "platform/audio/audio_unit.h"

namespace rtcore {

// Receives the unit's data callbacks on the real-time thread.
class VoiceProcessingAudioUnitObserver {
 public:
  virtual platform::OSStatus OnDeliverRecordedData(platform::AudioUnitRenderActionFlags* flags,
                                                   const platform::AudioTimeStamp* time_stamp,
                                                   uint32_t bus_number, uint32_t num_frames,
                                                   platform::AudioBufferList* io_data) = 0;
  virtual platform::OSStatus OnGetPlayoutData(platform::AudioUnitRenderActionFlags* flags,
                                              const platform::AudioTimeStamp* time_stamp,
                                              uint32_t bus_number, uint32_t num_frames,
                                              platform::AudioBufferList* io_data) = 0;

 protected:
  ~VoiceProcessingAudioUnitObserver() = default;
};

class VoiceProcessingAudioUnit {
 public:
  enum State : int32_t { kInitRequired = 0, kUninitialized = 1, kInitialized = 2, kStarted = 3 };
  static constexpr int kMaxInitializeAttempts = 5;
  static constexpr int kRetryPauseMs = 100;
  // EnableInput's result when the rebuilt unit cannot be made or initialised again.
  static constexpr int32_t kRebuildFailed = -1;

  using SleepFunction = void (*)(int32_t milliseconds);

  // `sleep` pauses between initialisation attempts (tests pass a recorder).
  explicit VoiceProcessingAudioUnit(VoiceProcessingAudioUnitObserver* observer,
                                    SleepFunction sleep = nullptr);
  ~VoiceProcessingAudioUnit();

  VoiceProcessingAudioUnit(const VoiceProcessingAudioUnit&) = delete;
  VoiceProcessingAudioUnit& operator=(const VoiceProcessingAudioUnit&) = delete;

  bool Init();
  bool Initialize(double record_sample_rate, size_t record_channels, double playout_sample_rate,
                  size_t playout_channels);
  platform::OSStatus Start();
  bool Stop();
  bool Uninitialize();
  int32_t EnableInput(bool enable, bool use_voice_processing, bool keep_voice_processing);
  State GetState() const { return state_; }
  platform::OSStatus Render(platform::AudioUnitRenderActionFlags* flags,
                            const platform::AudioTimeStamp* time_stamp, uint32_t output_bus_number,
                            uint32_t num_frames, platform::AudioBufferList* io_data);
  static platform::OSStatus GetAGCState(platform::AudioUnit unit, uint32_t* enabled);
  void DisposeAudioUnit();

  bool input_enabled() const { return enable_input_; }
  bool uses_voice_processing() const { return use_voice_processing_; }

 private:
  void Init_audiounit();
  bool Set_mixer_inputcallback();
  static platform::OSStatus OnGetPlayoutData(void* ref_con,
                                             platform::AudioUnitRenderActionFlags* flags,
                                             const platform::AudioTimeStamp* time_stamp,
                                             uint32_t bus_number, uint32_t num_frames,
                                             platform::AudioBufferList* io_data);
  static platform::OSStatus OnDeliverRecordedData(void* ref_con,
                                                  platform::AudioUnitRenderActionFlags* flags,
                                                  const platform::AudioTimeStamp* time_stamp,
                                                  uint32_t bus_number, uint32_t num_frames,
                                                  platform::AudioBufferList* io_data);

  VoiceProcessingAudioUnitObserver* const observer_;
  const SleepFunction sleep_;
  platform::AudioUnit unit_ = nullptr;
  platform::AudioComponentDescription description_{};
  State state_ = kInitRequired;
  double record_sample_rate_ = 0.0;
  size_t record_channels_ = 0;
  double playout_sample_rate_ = 0.0;
  size_t playout_channels_ = 0;
  bool enable_input_ = false;
  bool use_voice_processing_ = false;
  bool keep_voice_processing_ = true;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_VOICE_PROCESSING_AUDIO_UNIT_H_
