// Synthesises the two-tone signal of a telephone event with two second-order oscillators (Q14),
// the low tone 3 dB below the high one, at the event's attenuation. Single-threaded.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DTMF_TONE_GENERATOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DTMF_TONE_GENERATOR_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class AudioMultiVector;

class DtmfToneGenerator {
 public:
  static constexpr int kNotInitialized = -1;
  static constexpr int kParameterError = -2;

  DtmfToneGenerator();
  virtual ~DtmfToneGenerator();
  DtmfToneGenerator(const DtmfToneGenerator&) = delete;
  DtmfToneGenerator& operator=(const DtmfToneGenerator&) = delete;

  // 0, or kParameterError for an event above 15 or an attenuation above 63 dB. Rates other
  // than 8, 32 and 48 kHz use the 16 kHz tables.
  virtual int Init(int fs, int event, int attenuation);
  virtual void Reset();
  // Writes `num_samples` tone samples to every channel of `output` (grown to that size);
  // returns num_samples, kNotInitialized or kParameterError (null output).
  virtual int Generate(size_t num_samples, AudioMultiVector* output);
  virtual bool initialized() const;

 private:
  bool initialized_ = false;
  int coeff1_ = 0;  // low tone, 2 cos(2 pi f / fs) in Q14
  int coeff2_ = 0;  // high tone
  int amplitude_ = 0;
  int16_t sample_history1_[2] = {0, 0};
  int16_t sample_history2_[2] = {0, 0};
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DTMF_TONE_GENERATOR_H_
