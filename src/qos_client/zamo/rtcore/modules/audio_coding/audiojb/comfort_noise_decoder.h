// Turns comfort-noise (SID) payloads into noise of the described energy and spectral shape:
// UpdateSid takes the level byte and up to 12 reflection coefficients, Generate smooths towards
// them and filters scaled Gaussian noise through the resulting LPC polynomial. Single-threaded.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_COMFORT_NOISE_DECODER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_COMFORT_NOISE_DECODER_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class ComfortNoiseDecoder {
 public:
  static constexpr size_t kMaxOrder = 12;
  static constexpr size_t kMaxGenerateSamples = 640;
  static constexpr uint8_t kMaxLevel = 93;  // dB below overload
  static const int32_t kDbov[kMaxLevel + 1];

  ComfortNoiseDecoder();

  void Reset();
  // An empty payload changes nothing.
  void UpdateSid(const uint8_t* payload, size_t length);
  // False (and nothing changed) when more than kMaxGenerateSamples are asked.
  bool Generate(int16_t* output, size_t length, bool new_period);

  int32_t target_energy() const { return target_energy_; }
  int16_t order() const { return order_; }
  const int16_t* target_reflection_coefficients() const { return target_reflection_; }

 private:
  uint32_t seed_;
  int32_t target_energy_;
  int32_t used_energy_;
  int16_t target_reflection_[kMaxOrder + 1];
  int16_t used_reflection_[kMaxOrder + 1];
  int16_t filter_state_[kMaxOrder + 1];
  int16_t filter_state_low_[kMaxOrder + 1];
  int16_t order_;
  int16_t target_scale_factor_;
  int16_t used_scale_factor_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_COMFORT_NOISE_DECODER_H_
