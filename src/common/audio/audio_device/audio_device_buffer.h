// Where the platform device meets the rest of the system. The device side pushes recorded
// blocks (at most 1024 frames) and pulls 10 ms playout blocks; the registered transport
// receives every recorded block and supplies playout audio in the encoder format, which is
// converted to the device format. Statistics of both directions are logged every 5 seconds
// from the task queue "AudioDeviceBufferTimer" and handed to the anomaly detector.
//
// Threads: control operations on the module's thread; SetRecordedBuffer, SetDelayEstimates
// and DeliverRecordedData in sequence on the recording audio thread; RequestPlayoutData then
// CopyPlayoutData on the playout audio thread. Formats change only while the direction's
// callbacks are not running.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/push_resampler.h"
#include "common/audio/audio_device/audio_device_anomaly_detector.h"
#include "common/audio/audio_device/audio_device_defines.h"
#include "common/rtcore/rtc_base/critical_section.h"

namespace rtc {
class TaskQueue;
}

namespace rtcore {

class AudioDeviceBuffer {
 public:
  enum LogState { kLogStart = 0, kLogStop = 1, kLogActive = 2 };
  static constexpr size_t kMaxRecordFrames = 1024;
  static constexpr int64_t kTimerIntervalMs = 5000;
  static constexpr int kObserverCapturedAudio = 0;

  AudioDeviceBuffer();
  virtual ~AudioDeviceBuffer();

  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  // Device side.
  virtual int32_t SetRecordedBuffer(const void* audio_buffer, size_t frames);
  // Capture time (µs, system clock) of the first sample of the block set last; -1 unknown.
  void SetRecordedCaptureTime(int64_t capture_time_us) { rec_capture_time_us_.store(capture_time_us); }
  virtual void SetDelayEstimates(int32_t playout_delay_ms, int32_t record_delay_ms,
                                 int32_t clock_drift);
  virtual int32_t DeliverRecordedData();
  virtual int32_t RequestPlayoutData(size_t frames);
  virtual int32_t GetPlayoutData(void* audio_buffer) { return CopyPlayoutData(audio_buffer); }
  virtual int32_t CopyPlayoutData(void* audio_buffer);

  int32_t RegisterAudioCallback(AudioTransport* transport);
  int32_t UnRegisterAudioCallback(AudioTransport* transport);
  int32_t RegistDataOberver(int type, AudioCapturedDataObserver* observer);
  int32_t UnRegistDataOberver(int type);

  void StartRecording();
  void StopRecording();
  void StartPlayout();
  void StopPlayout();

  int32_t SetRecordingSampleRate(uint32_t rate);
  int32_t SetRecordingChannels(size_t channels);
  int32_t SetPlayoutSampleRate(uint32_t rate);
  int32_t SetPlayoutChannels(size_t channels);
  uint32_t RecordingSampleRate() const { return rec_sample_rate_.load(); }
  uint32_t PlayoutSampleRate() const { return play_sample_rate_.load(); }
  size_t RecordingChannels() const { return rec_channels_.load(); }
  size_t PlayoutChannels() const { return play_channels_.load(); }
  uint32_t EncoderSampleRate() const { return encoder_sample_rate_.load(); }
  size_t EncoderChannels() const { return encoder_channels_.load(); }
  int32_t SetRecordingChannel(int32_t channel);
  int32_t RecordingChannel(int32_t* channel) const;
  int32_t StartInputFileRecording(const char* file_name);
  int32_t StopInputFileRecording();
  int32_t StartOutputFileRecording(const char* file_name);
  int32_t StopOutputFileRecording();
  void SetVirtualRecording(bool is_virtual);
  void SetVirtualPlayout(bool is_virtual);

  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void ConfigAudioDeviceAnomalyThreshold(const AudioDeviceAnomalyThreshold& threshold);
  void ReportAudioDeviceEvent(uint32_t event, int32_t result, uint64_t value);

  bool Recording() const { return recording_.load(); }
  bool Playing() const { return playing_.load(); }

  // Test controls: run one statistics tick on the task queue and wait for it; wait for every
  // task posted so far.
  void LogStatsForTesting(LogState state);
  void FlushForTesting();
  AudioDeviceBufferStats StatsForTesting();
  bool OnlySilenceRecordedForTesting() const { return only_silence_recorded_.load(); }

 private:
  // Growable sample array: grows by at least one half, never shrinks its storage.
  struct Samples {
    void Resize(size_t n);
    int16_t* data() { return storage.data(); }
    size_t size = 0;
    std::vector<int16_t> storage;
  };

  // The formats of one playout callback, read once at its start.
  struct PlayoutFormat {
    size_t play_channels;
    uint32_t play_rate;
    size_t encoder_channels;
    uint32_t encoder_rate;
  };

  void LogStats(LogState state);
  void ClearRecordStats();
  void ClearPlayoutStats();
  void ReportFirstCallback(AudioDeviceEvent event, int64_t cost_ms, const char* text);
  // The steps of RequestPlayoutData, on the playout audio thread.
  size_t SizePlayoutBuffers(size_t frames, const PlayoutFormat& format);
  size_t PullPlayoutData(const PlayoutFormat& format, size_t work_capacity);
  size_t ConvertPlayoutData(const PlayoutFormat& format, size_t frames, size_t work_capacity);
  size_t ResampleMonoToStereo(const PlayoutFormat& format, size_t frames, size_t work_capacity);
  size_t DownmixAndResample(const PlayoutFormat& format, size_t frames, size_t work_capacity);
  size_t ResampleSameChannels(const PlayoutFormat& format, size_t frames);
  void PlaySilenceForChannelMismatch(const PlayoutFormat& format);
  void CountPlayoutCallback(int64_t start, size_t produced);

  rtc::CriticalSection lock_;
  AudioDeviceBufferStats stats_;  // under lock_
  // Task queue only.
  AudioDeviceBufferStats last_stats_;
  uint64_t num_stat_reports_ = 0;
  int64_t last_timer_task_time_ = 0;
  bool log_stats_ = false;

  std::atomic<uint32_t> rec_sample_rate_{0};
  std::atomic<uint32_t> play_sample_rate_{0};
  std::atomic<uint32_t> encoder_sample_rate_{16000};
  std::atomic<size_t> rec_channels_{0};
  std::atomic<size_t> play_channels_{0};
  std::atomic<size_t> encoder_channels_{1};

  std::atomic<bool> playing_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> virtual_recording_{false};
  std::atomic<bool> virtual_playout_{false};
  std::atomic<bool> only_silence_recorded_{true};
  std::atomic<bool> first_rec_callback_{false};
  std::atomic<bool> first_play_callback_{false};

  std::atomic<AudioTransport*> audio_transport_{nullptr};
  std::atomic<AudioCapturedDataObserver*> audio_captured_observer_{nullptr};
  std::atomic<bool> observer_registered_{false};

  Samples rec_buffer_;
  std::atomic<int64_t> rec_capture_time_us_{-1};
  Samples play_buffer_;
  Samples audio_profile_buffer_;
  Samples conversion_buffer_;
  PushResampler<short> resampler_;

  std::atomic<int32_t> playout_delay_ms_{0};
  std::atomic<int32_t> record_delay_ms_{0};
  std::atomic<int32_t> clock_drift_{0};

  std::atomic<int64_t> rec_start_time_{0};
  std::atomic<int64_t> play_start_time_{0};
  std::atomic<int64_t> rec_callback_start_{0};
  std::atomic<int64_t> play_callback_start_{0};
  int channel_mismatch_count_ = 0;  // playout thread only

  std::shared_ptr<AudioDeviceAnomalyDetector> detector_;
  // Last: destroyed first, so no task runs on the members above once they go.
  std::unique_ptr<rtc::TaskQueue> task_queue_;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H_
