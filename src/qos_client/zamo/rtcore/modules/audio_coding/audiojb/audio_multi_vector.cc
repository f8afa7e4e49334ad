/*
 * Spreads operations over the per-channel vectors, splitting interleaved input on the way in and
 * weaving the channels together on the way out. Size and emptiness are read from channel 0 alone,
 * so the code depends on all channels holding the same number of samples. A caller that changes
 * one channel's length through the index operator has to change the others to match.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"

#include <algorithm>

#include "common/rtcore/rtc_base/checks.h"

namespace rtcore_qos {

// At least one channel must exist, because Size() and Empty() dereference channels_[0] without a
// check.
AudioMultiVector::AudioMultiVector(size_t channels) : num_channels_(std::max<size_t>(channels, 1)) {
  for (size_t i = 0; i < num_channels_; ++i) channels_.push_back(std::make_unique<AudioVector>());
}

AudioMultiVector::AudioMultiVector(size_t channels, size_t initial_size)
    : num_channels_(std::max<size_t>(channels, 1)) {
  for (size_t i = 0; i < num_channels_; ++i)
    channels_.push_back(std::make_unique<AudioVector>(initial_size));
}

AudioMultiVector::~AudioMultiVector() = default;

void AudioMultiVector::Clear() {
  for (auto& channel : channels_) channel->Clear();
}

void AudioMultiVector::SetZeros(size_t length) {
  for (auto& channel : channels_) {
    channel->Clear();
    channel->AppendZeros(length);
  }
}

void AudioMultiVector::CopyTo(AudioMultiVector* copy_to) const {
  if (!copy_to) return;
  RTC_DCHECK_GE(copy_to->Channels(), num_channels_);
  // Where the check above is compiled out, the smaller count keeps both channel arrays in range.
  // Extra channels of the target stay as they were.
  const size_t channels = std::min(num_channels_, copy_to->Channels());
  for (size_t i = 0; i < channels; ++i) channels_[i]->CopyTo(copy_to->channels_[i].get());
}

// `length` counts values over all channels, unlike the per-channel lengths of the read methods.
// The division drops an incomplete last frame: 7 values for 2 channels append 3 samples to each
// and ignore the seventh.
void AudioMultiVector::PushBackInterleaved(const int16_t* append_this, size_t length) {
  if (num_channels_ == 1) {
    channels_[0]->PushBack(append_this, length);
    return;
  }
  const size_t per_channel = length / num_channels_;
  std::vector<int16_t> temp(per_channel);
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    for (size_t i = 0; i < per_channel; ++i) temp[i] = append_this[i * num_channels_ + channel];
    channels_[channel]->PushBack(temp.data(), per_channel);
  }
}

void AudioMultiVector::PushBack(const AudioMultiVector& append_this) {
  if (append_this.Channels() != num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(*append_this.channels_[i]);
}

void AudioMultiVector::PushBackFrom(const AudioMultiVector& append_this, size_t index) {
  RTC_DCHECK(!append_this.Empty());
  // The empty test has to come before the cap, since Size() - 1 would wrap at size 0. With 10
  // samples, an index of 12 becomes 9 and one sample per channel is still appended.
  if (append_this.Empty() || append_this.Channels() != num_channels_) return;
  index = std::min(index, append_this.Size() - 1);
  const size_t length = append_this.Size() - index;
  for (size_t i = 0; i < num_channels_; ++i)
    channels_[i]->PushBack(*append_this.channels_[i], length, index);
}

void AudioMultiVector::PopFront(size_t length) {
  for (auto& channel : channels_) channel->PopFront(length);
}

void AudioMultiVector::PopBack(size_t length) {
  for (auto& channel : channels_) channel->PopBack(length);
}

size_t AudioMultiVector::ReadInterleaved(size_t length, int16_t* destination) const {
  return ReadInterleavedAt(0, length, destination);
}

size_t AudioMultiVector::ReadInterleavedAt(size_t start_index, size_t length,
                                           int16_t* destination) const {
  // Capping the start first keeps the subtraction from wrapping. With 100 samples, start 90 and
  // length 20 leave 10 per channel, which is 20 values in stereo; the destination needs room for
  // all of them.
  start_index = std::min(start_index, Size());
  length = std::min(length, Size() - start_index);
  if (num_channels_ == 1) {
    channels_[0]->CopyTo(length, start_index, destination);
    return length;
  }
  size_t written = 0;
  for (size_t i = start_index; i < start_index + length; ++i) {
    for (const auto& channel : channels_) destination[written++] = (*channel)[i];
  }
  return written;
}

size_t AudioMultiVector::ReadInterleavedTail(size_t length, int16_t* destination) const {
  // Without this cap the start index below would wrap when more is requested than is held.
  length = std::min(length, Size());
  return ReadInterleavedAt(Size() - length, length, destination);
}

void AudioMultiVector::OverwriteAt(const AudioMultiVector& insert_this, size_t length,
                                   size_t position) {
  length = std::min(length, insert_this.Size());
  if (insert_this.Channels() != num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i)
    channels_[i]->OverwriteAt(*insert_this.channels_[i], length, position);
}

void AudioMultiVector::CrossFade(const AudioMultiVector& append_this, size_t fade_length) {
  if (append_this.Channels() != num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i)
    channels_[i]->CrossFade(*append_this.channels_[i], fade_length);
}

size_t AudioMultiVector::Channels() const { return num_channels_; }

size_t AudioMultiVector::Size() const { return channels_[0]->Size(); }

void AudioMultiVector::EnsureSize(size_t required_size) {
  if (Size() >= required_size) return;
  // Computed once before the loop, because Size() reads channel 0, which grows in the first pass.
  // Going from 80 to 100 appends 20 zeros to each channel.
  const size_t extra = required_size - Size();
  for (auto& channel : channels_) channel->AppendZeros(extra);
}

bool AudioMultiVector::Empty() const { return channels_[0]->Empty(); }

void AudioMultiVector::CopyChannel(size_t from_channel, size_t to_channel) {
  RTC_DCHECK(from_channel < num_channels_ && to_channel < num_channels_);
  if (from_channel >= num_channels_ || to_channel >= num_channels_ || from_channel == to_channel)
    return;
  channels_[from_channel]->CopyTo(channels_[to_channel].get());
}

const AudioVector& AudioMultiVector::operator[](size_t index) const { return *channels_[index]; }

AudioVector& AudioMultiVector::operator[](size_t index) { return *channels_[index]; }

}  // namespace rtcore_qos
