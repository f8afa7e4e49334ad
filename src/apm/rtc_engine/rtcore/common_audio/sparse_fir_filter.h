// FIR filter whose non-zero taps are `sparsity` samples apart, the first `offset` samples
// late. Keeps the last sparsity * (n - 1) + offset inputs, so blocks of any length give the
// output of one long block. Used by the three-band filter bank.
#ifndef APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_SPARSE_FIR_FILTER_H_
#define APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_SPARSE_FIR_FILTER_H_

#include <cstddef>
#include <vector>

namespace pelmor_apm {

class SparseFir {
 public:
  // Fatal check unless num_nonzero_coeffs >= 1 and sparsity >= 1.
  SparseFir(const float* nonzero_coeffs, size_t num_nonzero_coeffs, size_t sparsity, size_t offset);

  void Filter(const float* in, size_t length, float* out);

 private:
  const size_t sparsity_;
  const size_t offset_;
  const std::vector<float> coeffs_;
  std::vector<float> state_;
};

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_COMMON_AUDIO_SPARSE_FIR_FILTER_H_
