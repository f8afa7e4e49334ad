// The controller's loss rate: lost over expected packets, evaluated at most once a second and
// only over at least 20 expected packets. Belongs to the controller's thread.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_LOSS_RATE_FILTER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_LOSS_RATE_FILTER_H_

#include <cstdint>

namespace rtcore_qos {

class LossRateFilter {
 public:
  static constexpr int32_t kMinExpectedPackets = 20;
  static constexpr int64_t kEvaluationIntervalMs = 1000;

  void Update(int64_t now_ms, int32_t expected, int32_t lost);
  double GetLossRate() const { return loss_rate_ < 1.0 ? loss_rate_ : 1.0; }
  int64_t last_lost() const { return last_lost_; }
  int64_t last_expected() const { return last_expected_; }

 private:
  int32_t lost_in_window_ = 0;
  int32_t expected_in_window_ = 0;
  double loss_rate_ = 0;
  int64_t next_evaluation_ms_ = 0;
  int64_t last_lost_ = 0;
  int64_t last_expected_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_LOSS_RATE_FILTER_H_
