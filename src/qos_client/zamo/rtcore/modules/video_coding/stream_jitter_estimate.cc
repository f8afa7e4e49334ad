/*
 * Compares each frame with the one passed in before it, turns the difference into an extra-delay
 * sample, and folds that into a fixed-point histogram whose bins must keep summing to 1 << 30.
 * Update drives the whole chain: AddSample, then PercentileMs, then the target, which rises at
 * once and falls by about a sixteenth per sample.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/stream_jitter_estimate.h"

#include <algorithm>
#include <cstdlib>

#include "qos_client/zamo/rtcore/common_types/wrap_around.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

constexpr int32_t kOneQ30 = 1 << 30;
constexpr int32_t kForgetFactorQ15 = 32538;  // of 32768
// Equals what forgetting removes, (32768 - 32538) << 15, so the two constants must change
// together.
constexpr int32_t kSampleWeightQ30 = 0x730000;
constexpr int32_t kSumAfterForget = kOneQ30 - kSampleWeightQ30;
constexpr int32_t kPercentile95Q30 = 0x3CCCCCCC;
constexpr int32_t kTail5Q30 = 0x3333333;
constexpr uint32_t kRtpTicksPerMs = 90;
constexpr uint32_t kMaxForwardGap = 20;
constexpr uint32_t kMaxReorderDistance = 40;

}  // namespace

StreamJitterEstimate::StreamJitterEstimate() { ResetHistogram(); }

void StreamJitterEstimate::ResetHistogram() {
  // Bins 1 to 13 sum to (1 << 29) - (1 << 16); the extra 1 << 16 here brings the total to exactly
  // 1 << 30.
  histogram_[0] = (1 << 29) + (1 << 16);
  for (int k = 1; k <= 13; ++k) histogram_[k] = 1 << (29 - k);
  for (int k = 14; k < kNumBins; ++k) histogram_[k] = 0;
}

void StreamJitterEstimate::Update(uint16_t picture_id, uint32_t timestamp) {
  if (!has_last_) {
    last_picture_id_ = picture_id;
    last_timestamp_ = timestamp;
    has_last_ = true;
    return;
  }
  // Also guarantees that d is not 0 in the division below.
  if (timestamp == last_timestamp_ || picture_id == last_picture_id_) return;

  const uint32_t d = static_cast<uint16_t>(picture_id - last_picture_id_);
  int64_t extra_ms = 0;
  if (IsNewerSequenceNumber(picture_id, last_picture_id_)) {
    const uint32_t gap_ms = (timestamp - last_timestamp_) / kRtpTicksPerMs;
    if (gap_ms != 0) frame_interval_ms_ = static_cast<int32_t>(gap_ms / d);
    if (d >= 2 && d <= kMaxForwardGap && gap_ms != 0) {
      // Five ids over 200 ms give an interval of 40 and a sample of 200 - 120 = 80 ms.
      extra_ms = std::max<int64_t>(0, int64_t{gap_ms} - 3 * int64_t{frame_interval_ms_});
    }
  } else {
    const uint32_t k = static_cast<uint16_t>(last_picture_id_ - picture_id);
    if (k >= 2 && k <= kMaxReorderDistance) extra_ms = (int64_t{k} - 1) * frame_interval_ms_;
    last_reorder_delay_ms_ = extra_ms;
  }
  last_picture_id_ = picture_id;
  last_timestamp_ = timestamp;

  AddSample(extra_ms);
  target_ms_ = std::max(PercentileMs(), (30 * target_ms_ + 16) >> 5);
}

void StreamJitterEstimate::AddSample(int64_t extra_delay_ms) {
  int32_t sum = 0;
  for (int32_t& bin : histogram_) {
    bin = static_cast<int32_t>((int64_t{bin} * kForgetFactorQ15) >> 15);
    sum += bin;
  }
  const int64_t index = std::min<int64_t>(extra_delay_ms / kBinMs, kNumBins - 1);
  histogram_[index] += kSampleWeightQ30;

  // Rounding in the forgetting step leaves the sum a little off 1.0; spread the difference over
  // the bins from the lowest so the distribution stays normalised.
  int32_t correction = sum - kSumAfterForget;
  // The sum was taken before the sample was added, hence the comparison with 1.0 less its weight.
  // A bin gives or takes at most a sixteenth of itself.
  const bool above = sum > kSumAfterForget;
  for (int32_t& bin : histogram_) {
    if (correction == 0) break;
    const int32_t step = std::min(bin >> 4, std::abs(correction));
    bin += above ? -step : step;
    correction += above ? -step : step;
  }
}

int64_t StreamJitterEstimate::PercentileMs() const {
  if (histogram_[0] > kPercentile95Q30) return 0;
  int32_t rest = kOneQ30 - histogram_[0];
  for (int k = 1; k < kNumBins; ++k) {
    // What remains is the mass above bin k; the first bin leaving at most 5 % is the answer.
    rest -= histogram_[k];
    if (rest <= kTail5Q30) return int64_t{kBinMs} * k;
  }
  return int64_t{kBinMs} * (kNumBins - 1);
}

}  // namespace video_coding
}  // namespace rtcore_qos
