// The mixer core: asks every source for a 10 ms frame at a common rate, ranks the frames by
// loudness (unmuted first), sums the loudest few, fades a newly mixed source in from silence
// and, with more than one source, passes the sum through a peak limiter. Add, remove and mix
// are serialised by one mutex; sources are called with it held.
#ifndef PLUGINS_AUDIO_MIXER_CORE_H_
#define PLUGINS_AUDIO_MIXER_CORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/audio/pcm_frame.h"

namespace vyx {

class OutputRateCalculator {
 public:
  virtual int32_t ChooseOutputRate(const int32_t* preferred_rates, size_t count) = 0;
  virtual ~OutputRateCalculator() = default;
};

// The lowest of 8000, 16000, 32000 and 48000 Hz that covers every preferred rate; 48000 Hz
// without sources.
class DefaultOutputRateCalculator : public OutputRateCalculator {
 public:
  int32_t ChooseOutputRate(const int32_t* preferred_rates, size_t count) override;
};

}  // namespace vyx

namespace rtcore {

class AudioMixer {
 public:
  // Kinds of a fetched frame.
  enum AudioFrameInfo { kNormal = 0, kMuted = 1, kError = 2 };

  class Source {
   public:
    virtual AudioFrameInfo FetchFrame(int sample_rate, PcmFrame* frame) = 0;
    virtual int32_t SourceId() const = 0;
    virtual int32_t PreferredRate() const = 0;
    virtual ~Source() = default;
  };

  virtual bool AddMixSource(Source* source) = 0;
  virtual void RemoveMixSource(Source* source) = 0;
  virtual void MixFrames(size_t channels, PcmFrame* out) = 0;
  virtual ~AudioMixer() = default;
};

// Peak limiter over planar float frames of up to 480 samples per channel.
class PeakLimiter {
 public:
  PeakLimiter();
  void SetSampleRate(int32_t rate);
  // Limits channels x samples_per_frame values, each channel 480 floats apart.
  void Process(float* planar, size_t channels);
  float last_scaling_factor() const { return last_scaling_factor_; }

  // The gain the limiter applies to a steady level.
  static float GainAt(float level);

 private:
  float filter_state_ = 0.0f;
  int32_t samples_per_frame_ = 480;
  int32_t samples_per_sub_frame_ = 24;
  float scaling_factors_[21] = {};
  float per_sample_factors_[480] = {};
  float last_scaling_factor_ = 1.0f;
};

class AudioMixerImpl : public AudioMixer {
 public:
  static constexpr size_t kMaxMixChannels = 8;
  static constexpr size_t kMaxMixSamples = 480;

  AudioMixerImpl(std::unique_ptr<vyx::OutputRateCalculator> rate_calculator, bool use_limiter,
                 int32_t max_mixed_sources);
  ~AudioMixerImpl() override;

  bool AddMixSource(Source* source) override;
  // The source must have been added.
  void RemoveMixSource(Source* source) override;
  void MixFrames(size_t channels, PcmFrame* out) override;

  // Whether the source took part in the last mix (false when unknown).
  bool IsMixedForTesting(Source* source);

 private:
  struct MixSourceState {
    Source* source;
    bool is_mixed = false;
    float gain = 0.0f;
    PcmFrame frame;
  };
  struct RankedFrame {
    MixSourceState* state;
    PcmFrame* frame;
    bool muted;
    uint32_t level;
  };

  void Combine(size_t channels, int32_t rate, size_t source_count, PcmFrame* out);

  std::mutex mutex_;
  const int32_t max_mixed_sources_;
  const bool use_limiter_;
  std::unique_ptr<vyx::OutputRateCalculator> rate_calculator_;
  std::vector<std::unique_ptr<MixSourceState>> states_;
  std::vector<PcmFrame*> mix_list_;
  std::vector<RankedFrame> ranked_;
  std::vector<int32_t> preferred_rates_;
  std::vector<float> mix_buffer_;  // kMaxMixChannels x kMaxMixSamples, planar
  PeakLimiter limiter_;
};

}  // namespace rtcore

#endif  // PLUGINS_AUDIO_MIXER_CORE_H_
