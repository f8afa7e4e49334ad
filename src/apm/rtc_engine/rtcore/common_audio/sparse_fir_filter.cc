/*
 * Runs a FIR filter with evenly spaced taps over a stream that arrives in blocks. Filter first
 * computes the outputs whose taps reach back before the block, using the inputs kept in state_,
 * then runs lane loops over the rest, and last refreshes state_ from the block. Calls must
 * therefore follow stream order. `in` and `out` must not overlap, since inputs are read again
 * after outputs are written.
 */
#include "apm/rtc_engine/rtcore/common_audio/sparse_fir_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "apm/rtc_engine/rtcore/common_audio/float_lanes.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {

// Member initializers run before the checks in the body, so the history size guards against zero
// taps itself; otherwise n - 1 would wrap. Four taps, sparsity 4 and offset 3 keep 4 * 3 + 3 = 15
// zeros.
SparseFir::SparseFir(const float* nonzero_coeffs, size_t num_nonzero_coeffs, size_t sparsity,
                     size_t offset)
    : sparsity_(sparsity),
      offset_(offset),
      coeffs_(nonzero_coeffs, nonzero_coeffs + num_nonzero_coeffs),
      state_(sparsity * (num_nonzero_coeffs > 0 ? num_nonzero_coeffs - 1 : 0) + offset, 0.f) {
  RTC_CHECK(num_nonzero_coeffs >= 1);
  RTC_CHECK(sparsity >= 1);
}

void SparseFir::Filter(const float* in, size_t length, float* out) {
  const size_t n = coeffs_.size();
  const size_t kept = state_.size();
  // The first outputs reach back into the kept inputs. With a short history they are taken
  // from the kept inputs followed by the block's first samples, in one buffer.
  size_t head = std::min(length, kept);
  constexpr size_t kJoined = 64;
  if (kept > 0 && 2 * kept <= kJoined && length >= kept) {
    float joined[kJoined];
    std::memcpy(joined, state_.data(), kept * sizeof(float));
    std::memcpy(joined + kept, in, kept * sizeof(float));
    for (size_t i = 0; i < kept; ++i) {
      const float* x = joined + kept + i - offset_;
      float sum = 0.f;
      for (size_t j = 0; j < n; ++j) sum += x[-static_cast<ptrdiff_t>(j * sparsity_)] * coeffs_[j];
      out[i] = sum;
    }
  } else {
    for (size_t i = 0; i < head; ++i) {
      float sum = 0.f;
      size_t j = 0;
      // The index into `in` is unsigned, so this loop stops before it would wrap; the remaining
      // taps read state_, which holds the oldest input first.
      for (; j < n && i >= j * sparsity_ + offset_; ++j)
        sum += in[i - j * sparsity_ - offset_] * coeffs_[j];
      for (; j < n; ++j) sum += state_[i + (n - j - 1) * sparsity_] * coeffs_[j];
      out[i] = sum;
    }
  }
  // From there on every tap lies in `in`: four outputs at a time, each summed in tap order.
  const float* c = coeffs_.data();
  // From output `kept` on, even the last tap's index is at least 0. A block shorter than the
  // history leaves i at length, which skips the loops below.
  size_t i = head;
  if (n == 4) {  // the band split's filters: taps unrolled, eight outputs per step
    const ptrdiff_t sp = static_cast<ptrdiff_t>(sparsity_);
    const Lanes4 c0 = SplatLanes(c[0]), c1 = SplatLanes(c[1]), c2 = SplatLanes(c[2]),
                 c3 = SplatLanes(c[3]);
    for (; i + 8 <= length; i += 8) {
      const float* x = in + i - offset_;
      Lanes4 a = SplatLanes(0.f), b = SplatLanes(0.f);
      a += LoadLanes(x) * c0;
      b += LoadLanes(x + 4) * c0;
      a += LoadLanes(x - sp) * c1;
      b += LoadLanes(x + 4 - sp) * c1;
      a += LoadLanes(x - 2 * sp) * c2;
      b += LoadLanes(x + 4 - 2 * sp) * c2;
      a += LoadLanes(x - 3 * sp) * c3;
      b += LoadLanes(x + 4 - 3 * sp) * c3;
      StoreLanes(out + i, a);
      StoreLanes(out + i + 4, b);
    }
  }
  for (; i + 4 <= length; i += 4) {
    const float* x = in + i - offset_;
    Lanes4 sum = SplatLanes(0.f);
    for (size_t j = 0; j < n; ++j) sum += LoadLanes(x - j * sparsity_) * SplatLanes(c[j]);
    StoreLanes(out + i, sum);
  }
  for (; i < length; ++i) {
    const float* x = in + i - offset_;
    float sum = 0.f;
    for (size_t j = 0; j < n; ++j) sum += x[-static_cast<ptrdiff_t>(j * sparsity_)] * c[j];
    out[i] = sum;
  }
  if (state_.empty()) return;
  const size_t size = state_.size();
  if (length >= size) {
    std::memcpy(state_.data(), in + length - size, size * sizeof(float));
  } else {
    // With 5 kept and a block of 2, the newest 3 move to the front and the 2 inputs follow.
    std::memmove(state_.data(), state_.data() + length, (size - length) * sizeof(float));
    std::memcpy(state_.data() + size - length, in, length * sizeof(float));
  }
}

}  // namespace pelmor_apm
