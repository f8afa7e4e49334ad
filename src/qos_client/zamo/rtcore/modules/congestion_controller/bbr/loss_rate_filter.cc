/*
 * Gathers packet counts until both the minimum count and the deadline are met, then turns them
 * into one rate and starts an empty window.
 */
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/loss_rate_filter.h"

namespace rtcore_qos {

void LossRateFilter::Update(int64_t now_ms, int32_t expected, int32_t lost) {
  lost_in_window_ += lost;
  expected_in_window_ += expected;
  // An early return keeps the counts, so sparse traffic stretches the window instead of losing
  // packets.
  if (expected_in_window_ < kMinExpectedPackets || now_ms < next_evaluation_ms_) return;
  loss_rate_ = static_cast<double>(lost_in_window_) / expected_in_window_;
  last_lost_ = lost_in_window_;
  last_expected_ = expected_in_window_;
  next_evaluation_ms_ = now_ms + kEvaluationIntervalMs;
  lost_in_window_ = 0;
  expected_in_window_ = 0;
}

}  // namespace rtcore_qos
