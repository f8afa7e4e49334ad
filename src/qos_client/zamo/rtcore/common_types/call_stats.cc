/*
 * Collects RTT reports and periodically turns the recent ones into a maximum and a smoothed
 * average. Reports enter through OnRttUpdate, Process condenses them and tells the observers, and
 * RtcpObserver reads the average back for the RTCP side. The proxy forwards the same two calls to
 * a target that may be absent, under a lock of its own.
 */
#include "qos_client/zamo/rtcore/common_types/call_stats.h"

#include <algorithm>

#include "common/rtcore/rtc_base/clock.h"

namespace rtcore_qos {

void RtcpObserver::OnRttUpdate(int64_t rtt_ms) { owner_->OnRttUpdate(rtt_ms); }

int64_t RtcpObserver::LastProcessedRtt() const { return owner_->avg_rtt_ms(); }

CallStats::CallStats(rtcore::Clock* clock)
    : clock_(clock),
      rtcp_rtt_stats_(std::make_unique<RtcpObserver>(this)),
      last_process_time_(clock->NowMillis()) {}

CallStats::~CallStats() = default;

int64_t CallStats::TimeUntilNextProcess() {
  rtc::ScopedCriticalSection lock(&crit_);
  return last_process_time_ + kProcessIntervalMs - clock_->NowMillis();
}

void CallStats::Process() {
  rtc::ScopedCriticalSection lock(&crit_);
  const int64_t now = clock_->NowMillis();
  if (now < last_process_time_ + kProcessIntervalMs) return;
  last_process_time_ = now;

  while (!reports_.empty() && now - reports_.front().time > kRttTimeoutMs) reports_.pop_front();

  // With no recent report both values become -1, meaning unknown, and the observers are not
  // called.
  if (reports_.empty()) {
    max_rtt_ms_ = -1;
    avg_rtt_ms_ = -1;
    return;
  }
  int64_t max_rtt = 0;
  int64_t sum = 0;
  for (const RttTime& report : reports_) {
    max_rtt = std::max(max_rtt, report.rtt);
    sum += report.rtt;
  }
  max_rtt_ms_ = max_rtt;
  const int64_t mean = sum / static_cast<int64_t>(reports_.size());
  // The first mean after an unknown average is taken as it is. Later ones weigh 30 percent and the
  // result is truncated: average 100 and mean 111 give 70 + 33.3, stored as 103.
  if (mean == -1 || avg_rtt_ms_ == -1) {
    avg_rtt_ms_ = mean;
  } else {
    avg_rtt_ms_ = static_cast<int64_t>(static_cast<float>(avg_rtt_ms_) * 0.7f +
                                       static_cast<float>(mean) * 0.3f);
  }
  // Runs with crit_ held, so a callback must not register or deregister observers: the list is
  // being walked.
  for (CallStatsObserver* observer : observers_) observer->OnRttUpdate(avg_rtt_ms_, max_rtt_ms_);
  sum_avg_rtt_ms_ += avg_rtt_ms_;
  ++num_avg_rtt_;
}

void CallStats::RegisterStatsObserver(CallStatsObserver* observer) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void CallStats::DeregisterStatsObserver(CallStatsObserver* observer) {
  rtc::ScopedCriticalSection lock(&crit_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void CallStats::OnRttUpdate(int64_t rtt_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  const int64_t now = clock_->NowMillis();
  reports_.push_back({rtt_ms, now});
  if (time_of_first_rtt_ms_ == -1) time_of_first_rtt_ms_ = now;
}

int64_t CallStats::avg_rtt_ms() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return avg_rtt_ms_;
}

void RtcpRttStatsProxy::OnRttUpdate(int64_t rtt_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (target_) target_->OnRttUpdate(rtt_ms);
}

int64_t RtcpRttStatsProxy::LastProcessedRtt() const {
  rtc::ScopedCriticalSection lock(&crit_);
  // Without a target the answer is 0, not the -1 that CallStats uses for unknown.
  return target_ ? target_->LastProcessedRtt() : 0;
}

}  // namespace rtcore_qos
