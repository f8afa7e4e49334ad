// Three-band analysis and synthesis of 48000 Hz frames (the capture chain's split into three
// 16 kHz bands), built from 12 analysis and 12 synthesis sparse FIR filters modulated by a
// cosine table. Filter states start at zero and run continuously.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_THREE_BAND_FILTER_BANK_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_THREE_BAND_FILTER_BANK_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace pelmor_apm {

class SparseFir;

// a / b, with a fatal check that b divides a evenly.
size_t CheckedDivExact(size_t a, size_t b);

class ThreeBandBank {
 public:
  static constexpr size_t kNumBands = 3;

  // Fatal check unless `length` divides by 3.
  explicit ThreeBandBank(size_t length);
  ~ThreeBandBank();

  // `length` floats into three bands of length / 3.
  void Analysis(const float* in, size_t length, float* const* out);
  // Three bands of `split_length` into 3 * split_length floats.
  void Synthesis(const float* const* in, size_t split_length, float* out);

 private:
  std::vector<float> in_buffer_;
  std::vector<float> out_buffer_;
  std::vector<float> band_sum_;  // one output phase of the synthesis, summed over its filters
  std::vector<std::unique_ptr<SparseFir>> analysis_filters_;
  std::vector<std::unique_ptr<SparseFir>> synthesis_filters_;
  float modulation_[12][kNumBands];
};

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_THREE_BAND_FILTER_BANK_H_
