/*
 * Splits a frame into three bands at a third of the rate, and merges them again, with polyphase
 * filters and a cosine table. Both directions walk the same grid: phase i (0 to 2) and step j (0
 * to 3) select filter i + 3 * j, so each filter runs once per frame and its history advances by
 * one frame. Analysis and synthesis have separate filters but share the work buffers, so calls on
 * one object must not overlap.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/three_band_filter_bank.h"

#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/common_audio/float_lanes.h"
#include "apm/rtc_engine/rtcore/common_audio/sparse_fir_filter.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr size_t kSparsity = 4;
constexpr size_t kNumCoeffs = 4;
// 4 * 3 = 12 filters, which must match the first dimension of modulation_ in the header.
constexpr size_t kNumFilters = kSparsity * ThreeBandBank::kNumBands;

// Prototype low-pass, one row per filter; rows 6 to 11 are rows 5 to 0 reversed.
const float kLowpassCoeffs[kNumFilters][kNumCoeffs] = {
    {-0.00047749f, -0.00496888f, +0.16547118f, +0.00425496f},
    {-0.00173287f, -0.01585778f, +0.14989004f, +0.00994113f},
    {-0.00304815f, -0.02536082f, +0.12154542f, +0.01157993f},
    {-0.00383509f, -0.02982767f, +0.08543175f, +0.00983212f},
    {-0.00346946f, -0.02587886f, +0.04760441f, +0.00607594f},
    {-0.00154717f, -0.01136076f, +0.01387458f, +0.00186353f},
    {+0.00186353f, +0.01387458f, -0.01136076f, -0.00154717f},
    {+0.00607594f, +0.04760441f, -0.02587886f, -0.00346946f},
    {+0.00983212f, +0.08543175f, -0.02982767f, -0.00383509f},
    {+0.01157993f, +0.12154542f, -0.02536082f, -0.00304815f},
    {+0.00994113f, +0.14989004f, -0.01585778f, -0.00173287f},
    {+0.00425496f, +0.16547118f, -0.00496888f, -0.00047749f}};

}  // namespace

// b must not be 0, since a % b is evaluated first.
size_t CheckedDivExact(size_t a, size_t b) {
  RTC_CHECK_EQ(a % b, 0u) << a << " is not evenly divisible by " << b;
  return a / b;
}

// The other two buffers take their size from in_buffer_, which works because it is declared before
// them.
ThreeBandBank::ThreeBandBank(size_t length)
    : in_buffer_(CheckedDivExact(length, kNumBands)),
      out_buffer_(in_buffer_.size()),
      band_sum_(in_buffer_.size()) {
  for (size_t i = 0; i < kSparsity; ++i) {
    for (size_t j = 0; j < kNumBands; ++j) {
      // Here i is the step and j the phase, the reverse of the loops below. Pushing in this order
      // puts row f at index f, and its last argument is f / 3.
      const float* row = kLowpassCoeffs[i * kNumBands + j];
      analysis_filters_.push_back(std::make_unique<SparseFir>(row, kNumCoeffs, kSparsity, i));
      synthesis_filters_.push_back(std::make_unique<SparseFir>(row, kNumCoeffs, kSparsity, i));
    }
  }
  // Entry [f][b] is 2 * cos(2 * pi * f * (2b + 1) / 12). Row 0 is 2 for every band; filter 2 in
  // band 1 gives 2 * cos(pi) = -2.
  for (size_t i = 0; i < kNumFilters; ++i)
    for (size_t j = 0; j < kNumBands; ++j)
      modulation_[i][j] = static_cast<float>(
          2.0 * std::cos(2.0 * M_PI * static_cast<double>(i * (2 * j + 1)) / kNumFilters));
}

// Defined here because the header only declares SparseFir, and destroying the unique_ptrs needs
// the complete type.
ThreeBandBank::~ThreeBandBank() = default;

void ThreeBandBank::Analysis(const float* in, size_t length, float* const* out) {
  // The death test matches the text of this condition, including the pelmor_apm:: qualifier.
  RTC_CHECK_EQ(in_buffer_.size(), pelmor_apm::CheckedDivExact(length, kNumBands));
  const size_t split = in_buffer_.size();
  // The bands are summed up over all filters, so they start at zero. This happens before `in` is
  // read, so `out` must not overlap it.
  for (size_t b = 0; b < kNumBands; ++b) std::memset(out[b], 0, split * sizeof(float));
  for (size_t i = 0; i < kNumBands; ++i) {
    // Phase 0 takes samples 2, 5, 8 and so on; phase 2 takes 0, 3, 6.
    for (size_t k = 0; k < split; ++k) in_buffer_[k] = in[kNumBands * k + kNumBands - 1 - i];
    for (size_t j = 0; j < kSparsity; ++j) {
      const size_t f = i + j * kNumBands;
      analysis_filters_[f]->Filter(in_buffer_.data(), split, out_buffer_.data());
      const float* y = out_buffer_.data();
      for (size_t b = 0; b < kNumBands; ++b) {
        float* o = out[b];
        const float mod = modulation_[f][b];
        size_t t = 0;
        for (; t + 4 <= split; t += 4)
          StoreLanes(o + t, LoadLanes(o + t) + SplatLanes(mod) * LoadLanes(y + t));
        // Handles the up to three samples left after the groups of four; at 160 per band there are
        // none.
        for (; t < split; ++t) o[t] += mod * y[t];
      }
    }
  }
}

// `out` is written after each phase while the bands are read again for the next, so they must not
// overlap.
void ThreeBandBank::Synthesis(const float* const* in, size_t split_length, float* out) {
  RTC_CHECK_EQ(in_buffer_.size(), split_length);
  // Each output phase i is summed over its filters in a buffer of its own, in the same order,
  // then spread to every third output sample.
  float* acc = band_sum_.data();
  for (size_t i = 0; i < kNumBands; ++i) {
    std::memset(acc, 0, split_length * sizeof(float));
    for (size_t j = 0; j < kSparsity; ++j) {
      const size_t f = i + j * kNumBands;
      const float* mod = modulation_[f];
      float* x = in_buffer_.data();
      size_t t = 0;
      for (; t + 4 <= split_length; t += 4) {
        Lanes4 sum = SplatLanes(0.f);
        for (size_t b = 0; b < kNumBands; ++b) sum += SplatLanes(mod[b]) * LoadLanes(in[b] + t);
        StoreLanes(x + t, sum);
      }
      for (; t < split_length; ++t) {
        float sum = 0.f;
        for (size_t b = 0; b < kNumBands; ++b) sum += mod[b] * in[b][t];
        x[t] = sum;
      }
      synthesis_filters_[f]->Filter(in_buffer_.data(), split_length, out_buffer_.data());
      const float* y = out_buffer_.data();
      // Filling only every third output sample per phase lowers the level to a third; the factor 3
      // restores it.
      const float gain = static_cast<float>(kNumBands);
      size_t u = 0;
      for (; u + 4 <= split_length; u += 4)
        StoreLanes(acc + u, LoadLanes(acc + u) + SplatLanes(gain) * LoadLanes(y + u));
      for (; u < split_length; ++u) acc[u] += gain * y[u];
    }
    for (size_t t = 0; t < split_length; ++t) out[kNumBands * t + i] = acc[t];
  }
}

}  // namespace pelmor_apm
