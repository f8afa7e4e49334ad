// Virtual recorder and player: stand-ins for the microphone and the speaker that feed the
// audio device buffer with 10 ms of silence, or pull 10 ms of playout audio and drop it, at
// real-time pace on their own thread ("rtcore_audio_virtual_capture_thread",
// "rtcore_mpu_audio_virtual_play_thread"). Control operations come from the module's thread;
// Stop joins the thread, so no step runs after it returns.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_VIRTUAL_AUDIO_DEVICE_H_
#define COMMON_AUDIO_AUDIO_DEVICE_VIRTUAL_AUDIO_DEVICE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"

namespace rtc {
class PlatformThread;
}

namespace rtcore {

class AudioDeviceBuffer;

// The 10 ms pacing shared by both devices: 100 steps per second, at most three extra steps
// per iteration to catch up after a stall.
struct VirtualPacer {
  static constexpr int64_t kStepMs = 10;
  static constexpr int kMaxExtraSteps = 3;

  void Reset();
  // Steps to take in an iteration that runs at `now_ms` (0 to 4).
  int Advance(int64_t now_ms);

  int32_t steps = 0;
  int64_t second_start = 0;
  int64_t base = 0;
  int64_t last_step = 0;
  bool first_pending = true;
  bool stepped = false;
};

class IAudioRecorder {
 public:
  virtual ~IAudioRecorder() = default;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;
};

class IAudioPlayer {
 public:
  virtual ~IAudioPlayer() = default;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;
};

using VirtualSleepFunction = void (*)(int32_t milliseconds);

class VirtualAudioRecorder : public IAudioRecorder {
 public:
  VirtualAudioRecorder(uint32_t sample_rate, size_t channels);
  ~VirtualAudioRecorder() override;

  int32_t Init() override;
  int32_t Terminate() override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override { return rec_initialized_; }
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return recording_; }
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override;

  // Test control: the pause between iterations.
  void SetSleepForTesting(VirtualSleepFunction sleep) { sleep_ = sleep; }

 private:
  static bool RecThreadFunc(void* self);
  bool RecThreadProcess();

  const uint32_t sample_rate_;
  const size_t channels_;
  AudioDeviceBuffer* buffer_ = nullptr;
  mutable rtc::CriticalSection lock_;
  bool initialized_ = false;
  bool rec_initialized_ = false;
  std::atomic<bool> recording_{false};
  size_t frames_per_10ms_ = 0;
  std::vector<int16_t> silence_;
  VirtualPacer pacer_;
  VirtualSleepFunction sleep_;
  std::unique_ptr<rtc::PlatformThread> thread_;
};

class VirtualAudioPlayer : public IAudioPlayer {
 public:
  VirtualAudioPlayer(uint32_t sample_rate, size_t channels);
  ~VirtualAudioPlayer() override;

  int32_t Init() override;
  int32_t Terminate() override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override { return play_initialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_; }
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override;

  void SetSleepForTesting(VirtualSleepFunction sleep) { sleep_ = sleep; }

 private:
  static bool PlayThreadFunc(void* self);
  bool PlayThreadProcess();

  const uint32_t sample_rate_;
  const size_t channels_;
  AudioDeviceBuffer* buffer_ = nullptr;
  mutable rtc::CriticalSection lock_;
  bool initialized_ = false;
  bool play_initialized_ = false;
  std::atomic<bool> playing_{false};
  size_t frames_per_10ms_ = 0;
  VirtualPacer pacer_;
  VirtualSleepFunction sleep_;
  std::unique_ptr<rtc::PlatformThread> thread_;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_VIRTUAL_AUDIO_DEVICE_H_
