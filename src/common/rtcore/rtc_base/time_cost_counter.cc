/*
 * Adds up timed pieces of work and logs them per window. The scoped timer passes its start and end
 * to the counter on destruction, so the counter must outlive it.
 */
#include "common/rtcore/rtc_base/time_cost_counter.h"

#include <algorithm>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtc {

void TimeCostCounter::Add(int64_t start_ms, int64_t end_ms) {
  if (!started_) {
    window_start_ms_ = start_ms;
    started_ = true;
  }
  const int64_t duration = end_ms - start_ms;
  sum_ms_ += duration;
  max_ms_ = std::max(max_ms_, duration);
  // The first duration of a window is taken as is: a minimum against the reset value 0 would stay
  // 0.
  min_ms_ = count_ == 0 ? duration : std::min(min_ms_, duration);
  ++count_;

  // Only a call to Add closes a window, so an idle counter logs nothing.
  const int64_t window_ms = end_ms - window_start_ms_;
  if (window_ms < kReportIntervalMs) return;
  RTC_LOG(kLogInfo) << name_ << " du:" << window_ms << " cnt:" << count_ << " sum:" << sum_ms_
                    << " avg:" << sum_ms_ / count_ << " max:" << max_ms_ << " min:" << min_ms_;
  sum_ms_ = 0;
  max_ms_ = 0;
  min_ms_ = 0;
  count_ = 0;
  window_start_ms_ = end_ms;
}

ScopedTimeCost::ScopedTimeCost(TimeCostCounter* counter)
    : counter_(counter), start_ms_(WallClockMicros() / 1000) {}

ScopedTimeCost::~ScopedTimeCost() { counter_->Add(start_ms_, WallClockMicros() / 1000); }

}  // namespace rtc
