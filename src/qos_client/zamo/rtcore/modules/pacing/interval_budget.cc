/*
 * Keeps a signed count of the bytes that may still be sent, limited to one window at the target
 * rate in either direction. IncreaseBudget adds bytes for elapsed time; UseBudget subtracts sent
 * bytes and may leave a debt, which later increases pay off first.
 */
#include "qos_client/zamo/rtcore/modules/pacing/interval_budget.h"

#include <algorithm>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

IntervalBudget::IntervalBudget(int initial_target_rate_kbps) {
  set_target_rate_kbps(initial_target_rate_kbps);
}

void IntervalBudget::set_target_rate_kbps(int target_rate_kbps) {
  target_rate_kbps_ = target_rate_kbps;
  // Kilobits per second times milliseconds gives bits: 1000 kbps makes 100,000 bits, or 12,500
  // bytes.
  max_bytes_in_budget_ = target_rate_kbps * kWindowMs / 8;
  // Clamped to the new window before any scaling: going from 1000 to 500 kbps, 10,000 bytes become
  // 6250 here and 3125 below.
  bytes_remaining_ =
      std::min(std::max(-max_bytes_in_budget_, bytes_remaining_), max_bytes_in_budget_);
  if (bytes_remaining_ > 0 && prev_target_rate_kbps_ != 0 &&
      target_rate_kbps < prev_target_rate_kbps_) {
    // Scale a positive remainder with the rate. A debt stays whole (within the window): its bytes
    // have left, and scaled down at every step of a gain cycle it let the pace run over the rate.
    const float kept = 1.0f - static_cast<float>(prev_target_rate_kbps_ - target_rate_kbps) /
                                  static_cast<float>(prev_target_rate_kbps_);
    bytes_remaining_ = static_cast<int>(kept * static_cast<float>(bytes_remaining_));
  }
  prev_target_rate_kbps_ = target_rate_kbps;
}

void IntervalBudget::IncreaseBudget(int64_t delta_time_ms) {
  const int64_t bytes = static_cast<int64_t>(target_rate_kbps_) * delta_time_ms / 8;
  const bool was_negative = bytes_remaining_ < 0;
  // Idle time is not saved beyond one window: at 1000 kbps, 200 ms would add 25,000 bytes, but the
  // remainder stops at 12,500.
  bytes_remaining_ = static_cast<int>(
      std::min<int64_t>(bytes_remaining_ + bytes, static_cast<int64_t>(max_bytes_in_budget_)));
  ZAMO_LOG(kLogVerbose) << (was_negative ? " send_rate IncreaseBudget "
                                         : " send_rate  IncreaseBudget ")
                        << " bytes " << bytes << " bytes_remaining_ " << bytes_remaining_
                        << " delta_time_ms " << delta_time_ms << " target_rate_kbps_ "
                        << target_rate_kbps_ << " handle " << this;
}

void IntervalBudget::UseBudget(size_t bytes) {
  bytes_remaining_ = static_cast<int>(
      std::max<int64_t>(static_cast<int64_t>(bytes_remaining_) - static_cast<int64_t>(bytes),
                        -static_cast<int64_t>(max_bytes_in_budget_)));
  ZAMO_LOG(kLogVerbose) << " send_rate UseBudget "
                        << " bytes " << bytes << " bytes_remaining_ " << bytes_remaining_
                        << " handle " << this;
}

size_t IntervalBudget::bytes_remaining() const {
  // A debt reads as zero; cast straight to size_t it would look like a huge budget.
  return static_cast<size_t>(std::max(0, bytes_remaining_));
}

}  // namespace rtcore_qos
