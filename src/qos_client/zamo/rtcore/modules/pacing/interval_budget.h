// A byte budget that refills at a target rate (kbps) over a 100 ms window and is spent by sent
// bytes; the remainder may go negative down to minus the window. A lower rate scales a positive
// remainder down with it and keeps a debt. Used under the pacer's lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_INTERVAL_BUDGET_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_INTERVAL_BUDGET_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class IntervalBudget {
 public:
  static constexpr int kWindowMs = 100;

  explicit IntervalBudget(int initial_target_rate_kbps);

  void set_target_rate_kbps(int target_rate_kbps);
  void IncreaseBudget(int64_t delta_time_ms);
  void UseBudget(size_t bytes);
  size_t bytes_remaining() const;
  int target_rate_kbps() const { return target_rate_kbps_; }

 private:
  int target_rate_kbps_ = 0;
  int max_bytes_in_budget_ = 0;
  int bytes_remaining_ = 0;
  int prev_target_rate_kbps_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_INTERVAL_BUDGET_H_
