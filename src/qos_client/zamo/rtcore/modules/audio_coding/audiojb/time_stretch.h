// What accelerate and pre-emptive expand share: the pitch period from a 4 kHz auto-correlation
// over a 30 ms window, a speech test of the window's energy against the background noise, and
// the normalised correlation that tells whether one period repeats cleanly. Subclasses remove
// or insert exactly one period. Used on the jitter buffer's pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TIME_STRETCH_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TIME_STRETCH_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class AudioMultiVector;
class BackgroundNoise;

class TimeStretch {
 public:
  enum ReturnCodes { kSuccess = 0, kSuccessLowEnergy = 1, kNoStretch = 2, kError = -1 };

  // The background noise is borrowed and must outlive this object.
  TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise);
  virtual ~TimeStretch() {}
  TimeStretch(const TimeStretch&) = delete;
  TimeStretch& operator=(const TimeStretch&) = delete;

  // Appends `input` (interleaved, `input_len` values) to `output`, stretched by one period
  // when the criteria hold; `length_change_samples` gets the samples per channel removed or
  // added (0 for kNoStretch).
  ReturnCodes Process(const int16_t* input, size_t input_len, bool fast_mode,
                      AudioMultiVector* output, size_t* length_change_samples);

 protected:
  static constexpr size_t kCorrelationLen = 50;
  static constexpr size_t kMinLag = 10;
  static constexpr size_t kMaxLag = 60;
  static constexpr size_t kDownsampledLen = kCorrelationLen + kMaxLag;
  static constexpr int kCorrelationThreshold = 14746;  // 0.9 in Q14
  static constexpr size_t k15ms = 120;                 // samples per 8 kHz

  virtual void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                             size_t* peak_index) const = 0;
  virtual ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                              size_t peak_index, int16_t best_correlation,
                                              bool active_speech, bool fast_mode,
                                              AudioMultiVector* output) const = 0;

  const int sample_rate_hz_;
  const int fs_mult_;
  const size_t num_channels_;
  const size_t master_channel_ = 0;
  const BackgroundNoise& background_noise_;
  int16_t max_input_value_ = 0;
  int16_t downsampled_input_[kDownsampledLen] = {0};
  // One more than the lags: the one-peak search may read one value past the end.
  int16_t auto_correlation_[kCorrelationLen + 1] = {0};

 private:
  void AutoCorrelation();
  bool SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                       int scaling) const;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TIME_STRETCH_H_
