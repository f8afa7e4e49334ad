#include "common/audio/audio_device/fine_audio_buffer.h"

#include <algorithm>
#include <cstring>

#include "common/audio/audio_device/audio_device_buffer.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore {

FineAudioBuffer::FineAudioBuffer(AudioDeviceBuffer* device_buffer, int32_t sample_rate,
                                 size_t capacity)
    : device_buffer_(device_buffer),
      sample_rate_(sample_rate),
      samples_per_10_ms_(static_cast<size_t>(sample_rate > 0 ? sample_rate / 100 : 0)),
      playout_channels_(device_buffer->PlayoutChannels()),
      playout_bytes_per_10_ms_(samples_per_10_ms_ * device_buffer->PlayoutChannels() * 2),
      record_bytes_per_10_ms_(samples_per_10_ms_ * device_buffer->RecordingChannels() * 2),
      playout_cache_(capacity),
      record_cache_(capacity) {
  RTC_LOG(kLogInfo) << "samples_per_10_ms_:" << samples_per_10_ms_;
}

FineAudioBuffer::~FineAudioBuffer() = default;

void FineAudioBuffer::Grow(std::vector<int8_t>* cache, size_t needed) {
  if (needed > cache->size()) cache->resize(std::max(needed, cache->size() + cache->size() / 2));
}

void FineAudioBuffer::PullPlayoutData(int8_t* destination, size_t size) {
  // Each pull step must add bytes: a step that yields none (an unset playout format, or a
  // device buffer with fewer channels than this buffer was built for) would spin forever on
  // the real-time thread, so the loop stops after enough steps for the request.
  const size_t max_steps = playout_bytes_per_10_ms_ == 0 ? 0 : size / playout_bytes_per_10_ms_ + 2;
  if (clear_playout_.exchange(false)) playout_size_ = 0;
  for (size_t step = 0; playout_size_ < size && step < max_steps; ++step) {
    device_buffer_->RequestPlayoutData(samples_per_10_ms_);
    // The device buffer copies its whole playout block: make room for its actual size, which
    // is larger than expected when its channel count grew since this buffer was built.
    const size_t block_bytes = static_cast<size_t>(samples_per_10_ms_) *
                               device_buffer_->PlayoutChannels() * sizeof(int16_t);
    Grow(&playout_cache_, playout_size_ + std::max(block_bytes, playout_bytes_per_10_ms_));
    const int32_t frames = device_buffer_->CopyPlayoutData(playout_cache_.data() + playout_size_);
    const size_t bytes = std::min(static_cast<size_t>(std::max(frames, 0)) * playout_channels_ * 2,
                                  playout_bytes_per_10_ms_);
    if (bytes == 0) break;
    playout_size_ += bytes;
  }
  const size_t available = std::min(playout_size_, size);
  std::memcpy(destination, playout_cache_.data(), available);
  if (available < size) std::memset(destination + available, 0, size - available);
  std::memmove(playout_cache_.data(), playout_cache_.data() + available, playout_size_ - available);
  playout_size_ -= available;
}

void FineAudioBuffer::PushRecordedData(const int8_t* data, size_t size, int playout_delay_ms,
                                       int record_delay_ms, int64_t capture_time_us) {
  const size_t frame_bytes = device_buffer_->RecordingChannels() * 2;
  auto duration_us = [&](size_t bytes) {
    return sample_rate_ <= 0 || frame_bytes == 0
               ? int64_t{0}
               : static_cast<int64_t>(bytes / frame_bytes) * 1000000 / sample_rate_;
  };
  if (clear_record_.exchange(false)) record_size_ = 0;
  if (capture_time_us < 0) capture_time_us = rtc::WallClockMicros() - duration_us(size);
  // The cached samples were captured just before the new ones.
  const int64_t cache_start_us = capture_time_us - duration_us(record_size_);
  if (size > 0 && data) {
    Grow(&record_cache_, record_size_ + size);
    std::memcpy(record_cache_.data() + record_size_, data, size);
    record_size_ += size;
  }
  // The device buffer reads a block at its own channel count: a count that changed since this
  // buffer was built would make it read past the cached block.
  if (record_bytes_per_10_ms_ == 0 ||
      samples_per_10_ms_ * device_buffer_->RecordingChannels() * 2 != record_bytes_per_10_ms_) {
    record_size_ = 0;
    return;
  }
  size_t consumed = 0;
  while (record_size_ - consumed >= record_bytes_per_10_ms_) {
    device_buffer_->SetRecordedBuffer(record_cache_.data() + consumed, samples_per_10_ms_);
    device_buffer_->SetRecordedCaptureTime(cache_start_us + duration_us(consumed));
    device_buffer_->SetDelayEstimates(playout_delay_ms, record_delay_ms, 0);
    device_buffer_->DeliverRecordedData();
    consumed += record_bytes_per_10_ms_;
  }
  std::memmove(record_cache_.data(), record_cache_.data() + consumed, record_size_ - consumed);
  record_size_ -= consumed;
}

}  // namespace rtcore
