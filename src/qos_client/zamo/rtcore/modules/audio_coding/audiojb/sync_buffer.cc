/*
 * Keeps played and future audio in one buffer whose length stays fixed: what is added at one place
 * is dropped at another. Each such move also shifts the next index and the DTMF index so that they
 * keep pointing at the same samples. Reading takes audio from the next index and advances it.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

#include <algorithm>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"

namespace rtcore_qos {

// Starts with the next index at the end, so there is nothing to play until audio is pushed or the
// index is moved.
SyncBuffer::SyncBuffer(size_t channels, size_t length)
    : AudioMultiVector(channels, length), next_index_(length) {}

void SyncBuffer::PushBack(const AudioMultiVector& append_this) {
  const size_t samples_added = append_this.Size();
  AudioMultiVector::PushBack(append_this);
  AudioMultiVector::PopFront(samples_added);
  // The indexes are unsigned, so the comparison prevents a wrap: 8600 - 480 gives 8120, but 100 -
  // 480 becomes 0.
  next_index_ = next_index_ > samples_added ? next_index_ - samples_added : 0;
  dtmf_index_ = dtmf_index_ > samples_added ? dtmf_index_ - samples_added : 0;
}

void SyncBuffer::InsertZerosAtIndex(size_t length, size_t position) {
  // The position is capped first, because the length cap subtracts it from the size and would wrap
  // otherwise.
  position = std::min(position, Size());
  length = std::min(length, Size() - position);
  AudioMultiVector::PopBack(length);
  for (auto& channel : channels_) channel->InsertZerosAt(length, position);
  if (next_index_ >= position) next_index_ = std::min(next_index_ + length, Size());
  // A DTMF index of 0 means no tone and must not move, even for an insert at 0.
  if (dtmf_index_ > 0 && dtmf_index_ >= position)
    dtmf_index_ = std::min(dtmf_index_ + length, Size());
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length,
                                size_t position) {
  position = std::min(Size(), position);
  length = std::min(length, Size() - position);
  AudioMultiVector::OverwriteAt(insert_this, length, position);
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position) {
  ReplaceAtIndex(insert_this, insert_this.Size(), position);
}

void SyncBuffer::PushFrontZeros(size_t length) { InsertZerosAtIndex(length, 0); }

void SyncBuffer::GetNextAudioInterleaved(size_t requested_len, AudioFrame* output) {
  if (!output) return;
  // Bound by the frame's room too: a large request on many channels would write past it.
  const size_t samples_to_read =
      std::min({FutureLength(), requested_len, AudioFrame::kMaxDataSizeSamples / Channels()});
  output->Reset();
  const size_t tot_samples_read = ReadInterleavedAt(next_index_, samples_to_read, output->data_);
  const size_t samples_read_per_channel = tot_samples_read / Channels();
  // Advances by what was really read, which may be less than requested.
  next_index_ += samples_read_per_channel;
  output->num_channels_ = Channels();
  output->samples_per_channel_ = samples_read_per_channel;
}

void SyncBuffer::IncreaseEndTimestamp(uint32_t increment) { end_timestamp_ += increment; }

void SyncBuffer::Flush() {
  const size_t size = Size();
  SetZeros(size);
  next_index_ = size;
  end_timestamp_ = 0;
  dtmf_index_ = 0;
}

// Cannot wrap while the next index stays within the size, which the methods here ensure by capping
// it.
size_t SyncBuffer::FutureLength() const { return Size() - next_index_; }

void SyncBuffer::set_next_index(size_t value) { next_index_ = std::min(value, Size()); }

void SyncBuffer::set_dtmf_index(size_t value) { dtmf_index_ = std::min(value, Size()); }

}  // namespace rtcore_qos
