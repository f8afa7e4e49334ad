/*
 * Buffers one stream's PCM in a ring and hands it out in 10 ms blocks for mixing. PushData
 * converts a block to the source's own rate and channel count when they differ, then appends it;
 * FetchFrame later takes a block out, applies the volume ramp and offers the result to the
 * callback. The ring and the capture time of its oldest sample are shared by both paths and must
 * move together, since each block's time is derived from how much is buffered.
 */
#include "plugins/audio_source.h"

#include <algorithm>

#include "common/audio/ring_buffer.h"
#include "logging/log_printf.h"
#include "plugins/cubic_resampler.h"

namespace audio_process {
namespace {

constexpr char kTag[] = "audio_mixer";
constexpr char kResampleTag[] = "DefaultAudioSource";
constexpr char kFile[] = "default_audio_source";

// Q9 gain by volume index: 4 is unity (512), 8 is about 2.4 times (1224), 10 is 4 times.
constexpr int16_t kVolumeTable[11] = {0, 128, 256, 386, 512, 600, 884, 963, 1224, 1500, 2048};
constexpr int16_t kMaxCarriedGain = 1280;

}  // namespace

void AudioSource::ApplyVolumeRamp(rtcore::PcmFrame* frame) {
  if (volume_index_ == -1 || frame->muted_) return;
  int32_t g = current_gain_;
  const size_t n = frame->samples_per_channel_ * frame->num_channels_;
  // The gain steps once per interleaved sample, so stereo ramps twice as fast per frame as mono.
  // From 512 to 1224 takes 712 steps, about 45 ms at 16 kHz mono.
  for (size_t i = 0; i < n; ++i) {
    if (g < target_gain_) {
      ++g;
    } else if (g > target_gain_) {
      --g;
    }
    // Louder gains can leave the 16-bit range: 30000 at gain 1224 gives 71718, clamped to 32767.
    const int32_t v = (frame->data_[i] * g) >> 9;
    frame->data_[i] = static_cast<int16_t>(std::min(32767, std::max(-32768, v)));
  }
  current_gain_ = static_cast<int16_t>(std::min<int32_t>(g, kMaxCarriedGain));
}

DefaultAudioSource::DefaultAudioSource(int32_t type, int32_t ssrc, int32_t sample_rate,
                                       int32_t channels, int32_t length_factor)
    : AudioSource(type, ssrc, sample_rate, channels),
      samples_per_channel_10ms_(sample_rate / 100),
      samples_10ms_(sample_rate / 100 * channels),
      ring_(RingBuffer_Create(static_cast<size_t>(channels * length_factor * 1024),
                              sizeof(int16_t))) {}

DefaultAudioSource::~DefaultAudioSource() {
  RingBuffer_Free(ring_);
  if (resampler_) CubicResampler_Free(resampler_.get());
}

void DefaultAudioSource::PushData(const int16_t* samples, int32_t byte_count, int32_t sample_rate,
                                  int32_t channels, int64_t capture_us) {
  if (paused_ || !samples || byte_count <= 0) return;
  received_ = true;
  int32_t count = byte_count >> 1;
  if (sample_rate != sample_rate_ || channels != channels_) {
    // Reinitialised only when the input format changes, so the resampler keeps its state from
    // block to block.
    if (sample_rate != last_in_rate_ || channels != last_in_channels_) {
      resample_buffer_.resize(kResampleBufferSamples);
      if (!resampler_) resampler_ = std::make_unique<CubicResampler>();
      CubicResampler_Init(resampler_.get(), sample_rate, sample_rate_, channels);
      last_in_rate_ = sample_rate;
      last_in_channels_ = channels;
      LogPrintf(rtc::kLogWarning, kResampleTag, kFile, __LINE__,
                "audio frame resample: record input frame sample form %d to %d, channel from %d "
                "to %d",
                sample_rate, sample_rate_, channels, channels_);
    }
    int32_t out_count = 0;
    if (CubicResampler_Process(resampler_.get(), samples, count, resample_buffer_.data(),
                               kResampleBufferSamples, channels_, &out_count) == 0 &&
        out_count > 0) {
      samples = resample_buffer_.data();
      count = out_count;
    }
  }
  // This check precedes the time update, so a dropped block leaves the head time as it was.
  if (RingBuffer_AvailableWrite(ring_) < static_cast<size_t>(count)) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, __LINE__, "audio buffer is full ssrc %d", ssrc_);
    return;
  }
  // What is buffered was captured just before this block.
  const auto buffered_frames = static_cast<int64_t>(RingBuffer_AvailableRead(ring_)) / channels_;
  // At 16 kHz mono with 320 samples waiting, a block captured at 1000000 puts the head at 980000.
  // A block without a time clears it for everything buffered.
  head_capture_us_ = capture_us == kNoCaptureTime
                         ? kNoCaptureTime
                         : capture_us - buffered_frames * 1000000 / sample_rate_;
  RingBuffer_Write(ring_, samples, static_cast<size_t>(count));
}

int64_t DefaultAudioSource::TakeFrameCaptureUs() {
  const int64_t t = frame_capture_us_;
  frame_capture_us_ = kNoCaptureTime;
  return t;
}

void DefaultAudioSource::SetPaused(bool paused) {
  paused_ = paused;
  LogPrintf(rtc::kLogInfo, kTag, kFile, __LINE__, "audio source puase %d ssrc %d", paused ? 1 : 0,
            ssrc_);
}

void DefaultAudioSource::SetVolume(int32_t index) {
  volume_index_ = std::min(10, std::max(0, index));
  target_gain_ = kVolumeTable[volume_index_];
}

bool DefaultAudioSource::HasMoreThanOneFrame() const {
  return RingBuffer_AvailableRead(ring_) > static_cast<size_t>(samples_10ms_);
}

rtcore::AudioMixer::AudioFrameInfo DefaultAudioSource::FetchFrame(int, rtcore::PcmFrame* frame) {
  if (paused_ || !received_) {
    // Audio left from before a pause is thrown away here, so it is not heard on resume.
    if (RingBuffer_AvailableRead(ring_) > 0) RingBuffer_Init(ring_);
    head_capture_us_ = kNoCaptureTime;
    return rtcore::AudioMixer::kError;
  }
  if (RingBuffer_AvailableRead(ring_) < static_cast<size_t>(samples_10ms_)) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, __LINE__, "audio buffer is empty ssrc %d", ssrc_);
    return rtcore::AudioMixer::kError;
  }
  ReadFrame(frame);
  // The block has already been read, so a muted source keeps draining and its backlog does not
  // play on unmute.
  if (muted_) return rtcore::AudioMixer::kMuted;
  ProcessFrame(frame);
  if (callback_) callback_->OnSourceFrame(ssrc_, frame);
  return rtcore::AudioMixer::kNormal;
}

void DefaultAudioSource::ReadBlock(int16_t* dst) {
  frame_capture_us_ = head_capture_us_;
  if (head_capture_us_ != kNoCaptureTime) {
    head_capture_us_ += static_cast<int64_t>(samples_per_channel_10ms_) * 1000000 / sample_rate_;
  }
  void* run = nullptr;
  const size_t n = RingBuffer_Read(ring_, &run, dst, static_cast<size_t>(samples_10ms_));
  // The ring may return a pointer to its own storage instead of filling dst.
  if (run != dst) std::copy_n(static_cast<const int16_t*>(run), n, dst);
}

void DefaultAudioSource::ReadFrame(rtcore::PcmFrame* frame) {
  frame->samples_per_channel_ = static_cast<size_t>(samples_per_channel_10ms_);
  frame->num_channels_ = static_cast<size_t>(channels_);
  frame->sample_rate_hz_ = sample_rate_;
  ReadBlock(frame->mutable_data());
}

void DefaultAudioSource::ProcessFrame(rtcore::PcmFrame* frame) { ApplyVolumeRamp(frame); }

}  // namespace audio_process
