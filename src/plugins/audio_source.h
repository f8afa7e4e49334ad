// Mixing sources of the audio process plugin. A source buffers 16-bit PCM for one stream,
// converted on arrival to the plugin's working rate and channel count, and yields one 10 ms
// block per mixing pass; it can be paused, muted and given a volume that ramps per sample.
// Pushes and passes both run on the process plugin's queue; a source has no lock.
#ifndef PLUGINS_AUDIO_SOURCE_H_
#define PLUGINS_AUDIO_SOURCE_H_

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/audio_mixer_core.h"

struct CubicResampler;
struct RingBuffer;

namespace audio_process {

// Offered every processed frame of a background-music source.
class AudioSourceCallback {
 public:
  virtual void OnSourceFrame(int32_t ssrc, rtcore::PcmFrame* frame) = 0;
  virtual ~AudioSourceCallback() = default;
};

class AudioSource : public rtcore::AudioMixer::Source {
 public:
  using AudioFrameInfo = rtcore::AudioMixer::AudioFrameInfo;
  // Source types.
  static constexpr int32_t kTypeCapture = 0;
  static constexpr int32_t kTypeMusic = 1;

  AudioSource(int32_t type, int32_t ssrc, int32_t sample_rate, int32_t channels)
      : type_(type), ssrc_(ssrc), sample_rate_(sample_rate), channels_(channels) {}
  ~AudioSource() override = default;

  int32_t SourceId() const override { return ssrc_; }
  virtual void SetDenoise(bool) {}
  virtual bool IsDenoiseOn() const { return false; }
  virtual int32_t SetVoiceChangerPreMode(int32_t) { return 0; }
  virtual int32_t SetVoiceReverbPreMode(int32_t) { return 0; }
  virtual int32_t SetBeautifyPreMode(int32_t) { return 0; }

  int32_t Type() const { return type_; }
  // The gain the volume asks for (Q9, 512 = unity).
  int16_t TargetGain() const { return target_gain_; }
  int32_t SampleRate() const { return sample_rate_; }
  int32_t Channels() const { return channels_; }

 protected:
  virtual void ReadFrame(rtcore::PcmFrame* frame) = 0;
  virtual void ProcessFrame(rtcore::PcmFrame* frame) = 0;
  // Moves the gain one step per sample toward the volume's target (Q9, 512 = unity).
  void ApplyVolumeRamp(rtcore::PcmFrame* frame);

  const int32_t type_;
  const int32_t ssrc_;
  const int32_t sample_rate_;
  const int32_t channels_;
  int32_t volume_index_ = -1;  // -1: volume never set, no processing
  bool muted_ = false;
  int16_t target_gain_ = 512;
  int16_t current_gain_ = 512;
};

class DefaultAudioSource : public AudioSource {
 public:
  static constexpr int32_t kResampleBufferSamples = 7680;

  DefaultAudioSource(int32_t type, int32_t ssrc, int32_t sample_rate, int32_t channels,
                     int32_t length_factor);
  ~DefaultAudioSource() override;

  AudioFrameInfo FetchFrame(int sample_rate, rtcore::PcmFrame* frame) override;
  int32_t PreferredRate() const override { return sample_rate_; }

  static constexpr int64_t kNoCaptureTime = INT64_MIN;

  // Appends one block of interleaved samples, captured from `capture_us` on; a block that does
  // not fit is dropped whole.
  void PushData(const int16_t* samples, int32_t byte_count, int32_t sample_rate, int32_t channels,
                int64_t capture_us = kNoCaptureTime);
  void SetPaused(bool paused);
  void SetMute(bool mute) { muted_ = mute; }
  bool IsMuted() const { return muted_; }
  // Index clamped to 0..10; the gain ramps to the table's value over the next frames.
  void SetVolume(int32_t index);
  // Strictly more than one 10 ms block is buffered.
  bool HasMoreThanOneFrame() const;
  // When the first sample of the block the last pass fetched was captured (µs, the clock of
  // the pushed capture times), then forgotten; kNoCaptureTime when that pass fetched nothing
  // or the samples came without a capture time.
  virtual int64_t TakeFrameCaptureUs();
  void SetSourceCallback(AudioSourceCallback* callback) { callback_ = callback; }

 protected:
  void ReadFrame(rtcore::PcmFrame* frame) override;
  void ProcessFrame(rtcore::PcmFrame* frame) override;
  // Reads one 10 ms block from the ring into `dst`.
  void ReadBlock(int16_t* dst);

  const int32_t samples_per_channel_10ms_;
  const int32_t samples_10ms_;

 private:
  RingBuffer* ring_ = nullptr;
  std::unique_ptr<CubicResampler> resampler_;
  std::vector<int16_t> resample_buffer_;
  int32_t last_in_rate_ = -1;
  int32_t last_in_channels_ = -1;
  bool paused_ = false;
  bool received_ = false;
  // Capture time of the oldest buffered sample, and of the last block read.
  int64_t head_capture_us_ = kNoCaptureTime;
  int64_t frame_capture_us_ = kNoCaptureTime;
  AudioSourceCallback* callback_ = nullptr;
};

}  // namespace audio_process

#endif  // PLUGINS_AUDIO_SOURCE_H_
