#include "common/pusher_support/frame_rate_meter.h"

namespace avcore {
namespace {
constexpr int64_t kMinSpanUs = 5000;
}  // namespace

void FrameRateMeter::AddTimestamp(int64_t now_us) {
  while (!timestamps_.empty() && timestamps_.front() < now_us - window_us_) {
    timestamps_.pop_front();
  }
  timestamps_.push_back(now_us);
}

float FrameRateMeter::GetRate() const {
  if (timestamps_.size() < 2) return 0;
  const int64_t span = timestamps_.back() - timestamps_.front();
  if (span < kMinSpanUs) return 0;
  const int64_t spacing = span / static_cast<int64_t>(timestamps_.size() - 1);
  return 1000000.0f / static_cast<float>(spacing);
}

}  // namespace avcore
