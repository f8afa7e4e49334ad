// Round-trip statistics of the BBR controller: latest, minimum and smoothed RTT with its mean
// deviation. Belongs to the controller's thread.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_RTT_STATS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_RTT_STATS_H_

#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/network_types.h"

namespace rtcore_qos {

class RttStats {
 public:
  static constexpr TimeDelta kInitialRtt = TimeDelta::Millis(100);

  RttStats();

  // A zero, negative or infinite `send_delta` is ignored with a warning. `ack_delay` is taken
  // off the sample unless that leaves nothing.
  void UpdateRtt(TimeDelta send_delta, TimeDelta ack_delay, Timestamp now);
  void Reset();

  TimeDelta latest_rtt() const { return latest_rtt_; }
  TimeDelta min_rtt() const { return min_rtt_; }
  TimeDelta smoothed_rtt() const { return smoothed_rtt_; }
  TimeDelta previous_srtt() const { return previous_srtt_; }
  TimeDelta mean_deviation() const { return mean_deviation_; }
  TimeDelta initial_rtt() const { return initial_rtt_; }

 private:
  TimeDelta latest_rtt_;
  TimeDelta min_rtt_;
  TimeDelta smoothed_rtt_;
  TimeDelta previous_srtt_;
  TimeDelta mean_deviation_;
  TimeDelta initial_rtt_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_RTT_STATS_H_
