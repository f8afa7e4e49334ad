// Converts RTP timestamps of a received stream into the receiver's NTP clock: the sender reports
// give the sender's NTP time of a timestamp, and a timestamp extrapolator fed with each report's
// send time (plus half the RTT) maps the sender's clock onto the local one. Not locked: the
// receive stream calls it from one thread at a time.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_REMOTE_NTP_TIME_ESTIMATOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_REMOTE_NTP_TIME_ESTIMATOR_H_

#include <cstdint>

#include "common/rtcore/rtc_base/rtp_to_ntp_estimator.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/timestamp_extrapolator.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class RemoteNtpTimeEstimator {
 public:
  explicit RemoteNtpTimeEstimator(rtcore::Clock* clock);

  // False when the sender report is refused.
  bool UpdateRtcpTimestamp(int64_t rtt_ms, uint32_t ntp_secs, uint32_t ntp_frac,
                           uint32_t rtp_timestamp);
  // Receiver NTP ms of `rtp_timestamp`, or -1 until enough sender reports arrived.
  int64_t Estimate(uint32_t rtp_timestamp);

 private:
  rtcore::Clock* const clock_;
  TimestampExtrapolator extrapolator_;
  rtcore::RtpToNtpEstimator rtp_to_ntp_;
  int64_t last_log_ms_ = -1;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_REMOTE_NTP_TIME_ESTIMATOR_H_
