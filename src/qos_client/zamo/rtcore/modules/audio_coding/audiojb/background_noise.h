// Learns, per channel, the spectral shape (an order-8 AR filter in Q12) and the level of the
// noise floor of the played audio whenever it is not active speech. Expand mixes this noise
// under concealment, normal output limits fade-ins by its energy, time stretching uses it as the
// speech threshold. Owned by the jitter buffer; used on its pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_BACKGROUND_NOISE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_BACKGROUND_NOISE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtcore_qos {

class PostDecodeVad;
class AudioMultiVector;

class BackgroundNoise {
 public:
  static constexpr size_t kMaxLpcOrder = 8;

  explicit BackgroundNoise(size_t num_channels);
  virtual ~BackgroundNoise();
  BackgroundNoise(const BackgroundNoise&) = delete;
  BackgroundNoise& operator=(const BackgroundNoise&) = delete;

  void Reset();
  // Learns from the last 256 samples of each channel unless the VAD reports speech. A buffer
  // shorter than that is ignored.
  void Update(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad);

  int32_t Energy(size_t channel) const { return channel_parameters_[channel].energy; }
  int16_t MuteFactor(size_t channel) const { return channel_parameters_[channel].mute_factor; }
  void SetMuteFactor(size_t channel, int16_t value) {
    channel_parameters_[channel].mute_factor = value;
  }
  const int16_t* Filter(size_t channel) const { return channel_parameters_[channel].filter; }
  const int16_t* FilterState(size_t channel) const {
    return channel_parameters_[channel].filter_state;
  }
  // Copies min(length, 8) values.
  void SetFilterState(size_t channel, const int16_t* input, size_t length);
  int16_t Scale(size_t channel) const { return channel_parameters_[channel].scale; }
  int16_t ScaleShift(size_t channel) const { return channel_parameters_[channel].scale_shift; }
  bool initialized() const { return initialized_; }
  int mode() const { return mode_; }
  void set_mode(int mode) { mode_ = mode; }

 private:
  static constexpr size_t kVecLen = 256;
  static constexpr size_t kResidualLength = 64;
  static constexpr int16_t kThresholdIncrement = 229;

  struct ChannelParameters {
    void Reset();
    int32_t energy;
    int32_t max_energy;
    int32_t energy_update_threshold;
    int32_t low_energy_update_threshold;
    int16_t filter_state[kMaxLpcOrder];
    int16_t filter[kMaxLpcOrder + 1];
    int16_t mute_factor;
    int16_t scale;
    int16_t scale_shift;
  };

  void IncrementEnergyThreshold(size_t channel, int32_t sample_energy);
  void SaveParameters(size_t channel, const int16_t* lpc_coefficients, const int16_t* filter_state,
                      int32_t sample_energy, int32_t residual_energy);

  const size_t num_channels_;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  bool initialized_ = false;
  int mode_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_BACKGROUND_NOISE_H_
