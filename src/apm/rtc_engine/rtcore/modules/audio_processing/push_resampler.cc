#include "apm/rtc_engine/rtcore/modules/audio_processing/push_resampler.h"

#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/general_resampler.h"
#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {
namespace {
constexpr size_t kOutputMargin = 4;
}  // namespace

using pelmor_apm::GeneralResampleState;

PushResampler<short>::PushResampler() { RTC_LOG(kLogInfo) << "[audio]::use modify resample."; }

PushResampler<short>::~PushResampler() = default;

PushResampler<short>::StatePtr PushResampler<short>::NewState() {
  return StatePtr(static_cast<GeneralResampleState*>(std::calloc(1, sizeof(GeneralResampleState))));
}

int PushResampler<short>::Configure(int src, int dst, size_t channels) {
  if (src == src_sample_rate_hz_ && dst == dst_sample_rate_hz_ && channels == num_channels_) {
    return refused_ ? kRatesRefused : 0;
  }
  if (src <= 0 || dst <= 0 || (channels != 1 && channels != 2)) return kBadArguments;
  src_sample_rate_hz_ = src;
  dst_sample_rate_hz_ = dst;
  num_channels_ = channels;
  // Refused until a configuration succeeds: a repeat of the refused call must not report
  // success, and Resample would hand on what the output arrays held from before.
  refused_ = true;
  left_state_ = NewState();
  if (!left_state_ || pelmor_apm::general_resample_cfg(left_state_.get(), src, dst) != 0) {
    RTC_LOG(kLogVerbose) << "[audio]::wrong samplerate. src_sample_rate_hz = " << src
                         << ", dst_sample_rate_hz = " << dst;
    return kRatesRefused;
  }
  // The resampler may round a block that is not a whole number of its batches up by a
  // sample; the output arrays take that in, and only the computed count is handed on.
  out_left_.assign(dst / 100 + kOutputMargin, 0);
  if (channels == 1) {
    refused_ = false;
    return 0;
  }
  in_left_.assign(src / 100, 0);
  in_right_.assign(src / 100, 0);
  out_right_.assign(dst / 100 + kOutputMargin, 0);
  right_state_ = NewState();
  if (!right_state_ || pelmor_apm::general_resample_cfg(right_state_.get(), src, dst) != 0) {
    RTC_LOG(kLogVerbose) << "[audio]::wrong samplerate. src_sample_rate_hz = " << src
                         << ", dst_sample_rate_hz = " << dst;
    return kRatesRefused;
  }
  refused_ = false;
  return 0;
}

size_t PushResampler<short>::Resample(const short* src, size_t length, short* dst,
                                      size_t capacity) {
  if (refused_) return 0;
  if (src_sample_rate_hz_ == dst_sample_rate_hz_) {
    // Copying more than the destination holds would overrun it.
    if (length > capacity) return 0;
    std::memcpy(dst, src, length * sizeof(short));
    return length;
  }
  if (src_sample_rate_hz_ <= 0 || !left_state_) return 0;
  const uint64_t src_rate = static_cast<uint64_t>(src_sample_rate_hz_);
  const uint64_t dst_rate = static_cast<uint64_t>(dst_sample_rate_hz_);
  if (num_channels_ == 1) {
    const size_t n = static_cast<size_t>(dst_rate * length / src_rate);
    // The destination must hold the whole output; a mono block is at most 10 ms, like a
    // stereo one, so that it fits the output array.
    if (n > capacity || length > src_rate / 100 || n + kOutputMargin > out_left_.size()) return 0;
    pelmor_apm::general_resample_proc(left_state_.get(), out_left_.data(), src,
                                      static_cast<int32_t>(length));
    std::memcpy(dst, out_left_.data(), n * sizeof(short));
    return n;
  }
  const size_t half = length / 2;
  // The work arrays hold 10 ms of one channel; a longer block would overrun them.
  if (half > in_left_.size() || !right_state_) return 0;
  const size_t n = static_cast<size_t>(dst_rate * half / src_rate);
  if (2 * n > capacity || n + kOutputMargin > out_left_.size()) return 0;
  for (size_t i = 0; i < half; ++i) {
    in_left_[i] = src[2 * i];
    in_right_[i] = src[2 * i + 1];
  }
  pelmor_apm::general_resample_proc(left_state_.get(), out_left_.data(), in_left_.data(),
                                    static_cast<int32_t>(half));
  pelmor_apm::general_resample_proc(right_state_.get(), out_right_.data(), in_right_.data(),
                                    static_cast<int32_t>(half));
  for (size_t i = 0; i < n; ++i) {
    dst[2 * i] = out_left_[i];
    dst[2 * i + 1] = out_right_[i];
  }
  return 2 * n;
}

}  // namespace rtcore
