#include "common/audio/audio_device/ios/file_rate_converter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"

namespace rtcore {
namespace {

class FileRateConverter : public platform::RateConverter {
 public:
  bool Configure(int from_hz, int to_hz) {
    if (pelmor_apm::general_resample_cfg(&state_, from_hz, to_hz) != 0) return false;
    // Rates above 48 kHz go through a halving or doubling stage in batches of their own.
    const int32_t batch =
        state_.n_pre + state_.n_post > 0 ? state_.batch_size_prepost : state_.batch_size;
    if (batch <= 0 || int64_t{batch} * to_hz % from_hz != 0) return false;
    block_in_ = static_cast<size_t>(batch);
    block_out_ = static_cast<size_t>(int64_t{batch} * to_hz / from_hz);
    return true;
  }

  size_t block_in() const override { return block_in_; }
  size_t block_out() const override { return block_out_; }
  void Convert(const int16_t* in, int16_t* out) override {
    pelmor_apm::general_resample_proc(&state_, out, in, static_cast<int32_t>(block_in_));
  }

 private:
  pelmor_apm::GeneralResampleState state_;
  size_t block_in_ = 0;
  size_t block_out_ = 0;
};

// The rate pairs the resampler has no whole batch for: a windowed-sinc interpolator, one
// common cycle of the two rates per block (from / gcd samples in, to / gcd out), so that every
// block ends on an output sample. Its pass band reaches 45 % of the lower rate, its stop band
// (70 dB down, a Kaiser window) starts at half of it; the output lags the input by half the
// kernel.
class CycleRateConverter : public platform::RateConverter {
 public:
  CycleRateConverter(int from_hz, int to_hz) {
    const int common = std::gcd(from_hz, to_hz);
    block_in_ = static_cast<size_t>(from_hz / common);
    block_out_ = static_cast<size_t>(to_hz / common);
    // In cycles per input sample: the pass band's end and the transition's width.
    const double lower = std::min(from_hz, to_hz);
    const double cutoff = 0.475 * lower / from_hz;
    const double transition = 0.05 * lower / from_hz;
    constexpr double kStopDb = 70;
    const double beta = 0.1102 * (kStopDb - 8.7);
    const int taps = static_cast<int>(std::ceil((kStopDb - 8) / (2.285 * 2 * M_PI * transition)));
    half_ = taps / 2 + 1;
    const int points = 2 * half_ * kPhases;
    kernel_.resize(static_cast<size_t>(points) + 2);
    const double norm = BesselI0(beta);
    for (int n = 0; n <= points; ++n) {
      const double x = static_cast<double>(n) / kPhases - half_;  // in input samples
      const double r = x / half_;
      const double window = BesselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / norm;
      const double arg = 2 * cutoff * x;
      const double sinc = arg == 0 ? 1 : std::sin(M_PI * arg) / (M_PI * arg);
      kernel_[static_cast<size_t>(n)] = static_cast<float>(2 * cutoff * sinc * window);
    }
    kernel_.back() = 0;
    buffer_.assign(2 * static_cast<size_t>(half_) + block_in_, 0.0f);
  }

  size_t block_in() const override { return block_in_; }
  size_t block_out() const override { return block_out_; }

  void Convert(const int16_t* in, int16_t* out) override {
    const size_t history = 2 * static_cast<size_t>(half_);
    for (size_t i = 0; i < block_in_; ++i) buffer_[history + i] = in[i];
    for (size_t k = 0; k < block_out_; ++k) {
      // Output k sits at k * in / out input samples into the block, half_ samples back.
      const uint64_t position = uint64_t{k} * block_in_;
      const size_t whole = static_cast<size_t>(position / block_out_);
      const double fraction =
          static_cast<double>(position % block_out_) / static_cast<double>(block_out_);
      // Taps j = 1 - half_ .. half_ around it, at kernel offsets j - fraction.
      const float* x = &buffer_[whole + 1];
      double at = (1 - fraction) * kPhases;  // of tap 1 - half_, from the kernel's start
      double sum = 0;
      for (int j = 0; j < 2 * half_; ++j, at += kPhases) {
        const size_t n = static_cast<size_t>(at);
        const float t = static_cast<float>(at - static_cast<double>(n));
        sum += x[j] * (kernel_[n] + t * (kernel_[n + 1] - kernel_[n]));
      }
      out[k] = static_cast<int16_t>(std::lround(std::clamp(sum, -32768.0, 32767.0)));
    }
    std::copy(buffer_.end() - static_cast<std::ptrdiff_t>(history), buffer_.end(), buffer_.begin());
  }

 private:
  static constexpr int kPhases = 256;  // kernel points per input sample

  static double BesselI0(double x) {
    double sum = 1;
    double term = 1;
    for (int k = 1; k < 50 && term > 1e-12 * sum; ++k) {
      term *= (x / (2 * k)) * (x / (2 * k));
      sum += term;
    }
    return sum;
  }

  size_t block_in_ = 0;
  size_t block_out_ = 0;
  int half_ = 0;               // kernel half-width, in input samples
  std::vector<float> kernel_;  // from -half_ to half_ in steps of 1 / kPhases
  std::vector<float> buffer_;  // 2 * half_ samples of history, then the block
};

}  // namespace

std::unique_ptr<platform::RateConverter> NewFileRateConverter(int from_hz, int to_hz) {
  if (from_hz < pelmor_apm::kGeneralResampleMinRate ||
      from_hz > pelmor_apm::kGeneralResampleMaxRate ||
      to_hz < pelmor_apm::kGeneralResampleMinRate || to_hz > pelmor_apm::kGeneralResampleMaxRate) {
    return nullptr;
  }
  auto converter = std::make_unique<FileRateConverter>();
  if (converter->Configure(from_hz, to_hz)) return converter;
  return std::make_unique<CycleRateConverter>(from_hz, to_hz);
}

}  // namespace rtcore
