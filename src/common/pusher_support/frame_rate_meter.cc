#include "common/pusher_support/frame_rate_meter.h"

#include <algorithm>

namespace avcore {
namespace {
constexpr int64_t kMinSpanUs = 5000;
}  // namespace

void FrameRateMeter::AddTimestamp(int64_t now_us) {
  while (!timestamps_.empty() && timestamps_.front() < now_us - window_us_) {
    timestamps_.pop_front();
  }
  timestamps_.push_back(now_us);
  if (!has_first_) {
    has_first_ = true;
    first_us_ = now_us;
  }
}

float FrameRateMeter::GetRate(int64_t now_us) const {
  if (!has_first_) return 0;
  const int64_t covered = std::min(window_us_, now_us - first_us_);
  if (covered < kMinSpanUs) return 0;
  // Timestamps in (now - covered, now]: a burst after a stall counts as the frames it is, not
  // as the rate of its spacing.
  int64_t count = 0;
  for (int64_t t : timestamps_) count += t > now_us - covered && t <= now_us;
  return static_cast<float>(count) * 1000000.0f / static_cast<float>(covered);
}

void FrameRateMeter::Clear() {
  timestamps_.clear();
  has_first_ = false;
}

}  // namespace avcore
