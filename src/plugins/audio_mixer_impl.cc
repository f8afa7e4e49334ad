/*
 * Adapts the mixer core to callers who want 10 ms blocks of 16-bit samples in plain memory or in a
 * ring buffer. Both output calls mix into the shared frame_ and read it after the core has
 * released its lock, so they must not overlap on one mixer. Block sizes come from the config:
 * 48000 Hz stereo means 960 samples or 1920 bytes.
 */
#include "plugins/audio_mixer_impl.h"

#include <cstring>

#include "common/audio/ring_buffer.h"
#include "plugins/audio_mixer_core.h"
#include "plugins/audio_source.h"

namespace audio_process {

AudioMixerImpl::AudioMixerImpl(const AudioMixerConfig& config)
    : core_(std::make_shared<rtcore::AudioMixerImpl>(
          std::make_unique<vyx::DefaultOutputRateCalculator>(), true, kMaxMixedSources)),
      frame_(std::make_unique<rtcore::PcmFrame>()),
      sample_rate_(config.sample_rate),
      channels_(config.channels),
      samples_per_channel_10ms_(config.sample_rate / 100),
      samples_10ms_(config.sample_rate / 100 * config.channels),
      bytes_10ms_(config.sample_rate / 100 * config.channels * 2) {
  frame_->samples_per_channel_ = static_cast<size_t>(samples_per_channel_10ms_);
  frame_->sample_rate_hz_ = sample_rate_;
  frame_->num_channels_ = static_cast<size_t>(channels_);
  frame_->timestamp_ = 0xFFFFFFFF;
  frame_->muted_ = true;
}

AudioMixerImpl::~AudioMixerImpl() = default;

void AudioMixerImpl::AddSource(AudioSource* source) { core_->AddMixSource(source); }

void AudioMixerImpl::RemoveSource(AudioSource* source) { core_->RemoveMixSource(source); }

// The destination must have room for bytes_10ms_ bytes; a muted mix fills them with zeros.
int32_t AudioMixerImpl::Mix(void* destination) {
  core_->MixFrames(static_cast<size_t>(channels_), frame_.get());
  if (frame_->muted_) {
    std::memset(destination, 0, static_cast<size_t>(bytes_10ms_));
  } else {
    std::memcpy(destination, frame_->data_, static_cast<size_t>(bytes_10ms_));
  }
  return bytes_10ms_;
}

int32_t AudioMixerImpl::MixToRing(RingBuffer* ring) {
  core_->MixFrames(static_cast<size_t>(channels_), frame_.get());
  // Checked after mixing, so with a full ring the sources still advance and this block is dropped
  // whole.
  if (RingBuffer_AvailableWrite(ring) < static_cast<size_t>(samples_10ms_)) return 0;
  static const int16_t kSilence[rtcore::PcmFrame::kMaxDataSizeSamples] = {};
  const int16_t* src = frame_->muted_ ? kSilence : frame_->data_;
  return static_cast<int32_t>(RingBuffer_Write(ring, src, static_cast<size_t>(samples_10ms_)));
}

}  // namespace audio_process
