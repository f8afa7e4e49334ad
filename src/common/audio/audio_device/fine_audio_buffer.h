// Fits device I/O buffers of any length to the audio device buffer's 10 ms blocks. Playout
// pulls 10 ms blocks until the device's request is covered and keeps the rest; recording
// collects what the device delivers and passes on every complete 10 ms block. Both data
// operations run on the device's audio thread.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_FINE_AUDIO_BUFFER_H_
#define COMMON_AUDIO_AUDIO_DEVICE_FINE_AUDIO_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtcore {

class AudioDeviceBuffer;

class FineAudioBuffer {
 public:
  FineAudioBuffer(AudioDeviceBuffer* device_buffer, int32_t sample_rate, size_t capacity);
  ~FineAudioBuffer();

  FineAudioBuffer(const FineAudioBuffer&) = delete;
  FineAudioBuffer& operator=(const FineAudioBuffer&) = delete;

  // Asked on the module's thread while the audio thread may be pulling or pushing (playout
  // starts while recording runs, and the other way round): the audio thread drops the cache
  // at its next call.
  void ClearPlayoutCache() { clear_playout_ = true; }
  void ClearRecordCache() { clear_record_ = true; }
  // Fills exactly `size` bytes; what the device buffer cannot give is silence.
  void PullPlayoutData(int8_t* destination, size_t size);
  // `capture_time_us` is when the first sample of `data` was captured (µs, system clock); by
  // default the data is taken as just recorded, its last sample captured now. Each 10 ms block
  // passed on carries the capture time of its own first sample.
  void PushRecordedData(const int8_t* data, size_t size, int playout_delay_ms, int record_delay_ms,
                        int64_t capture_time_us = -1);

  size_t playout_cached_bytes() const { return clear_playout_ ? 0 : playout_size_; }
  size_t record_cached_bytes() const { return clear_record_ ? 0 : record_size_; }

 private:
  static void Grow(std::vector<int8_t>* cache, size_t needed);

  AudioDeviceBuffer* const device_buffer_;
  const int32_t sample_rate_;
  const size_t samples_per_10_ms_;
  const size_t playout_channels_;
  const size_t playout_bytes_per_10_ms_;
  const size_t record_bytes_per_10_ms_;
  std::vector<int8_t> playout_cache_;
  size_t playout_size_ = 0;
  std::vector<int8_t> record_cache_;
  size_t record_size_ = 0;
  std::atomic<bool> clear_playout_{false};
  std::atomic<bool> clear_record_{false};
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_FINE_AUDIO_BUFFER_H_
