// Turns RTP timestamps of a remote stream into NTP milliseconds by a line through the two
// latest (NTP, RTP) pairs of its RTCP sender reports. Not locked: one owner.
#ifndef COMMON_RTCORE_RTC_BASE_RTP_TO_NTP_ESTIMATOR_H_
#define COMMON_RTCORE_RTC_BASE_RTP_TO_NTP_ESTIMATOR_H_

#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/ntp_time.h"

namespace rtcore {

class RtpToNtpEstimator {
 public:
  struct RtcpMeasurement {
    NtpTime ntp_time;
    uint32_t rtp_timestamp;
  };

  // False when the report was rejected. `new_rtcp_sr` is true only when the pair was stored;
  // a report already known returns true with it false.
  bool AddReport(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp, bool* new_rtcp_sr);

  // NTP ms of `rtp_timestamp`; false without a fit or when the result would be negative.
  bool Estimate(int64_t rtp_timestamp, int64_t* ntp_timestamp_ms) const;

  // RTP ticks per ms of the current fit (0 without one).
  double ticks_per_ms() const { return fitted_ ? ticks_per_ms_ : 0.0; }

 private:
  static constexpr int kMaxPairs = 2;

  bool IsValid(const RtcpMeasurement& measurement) const;
  void UpdateParameters();

  int32_t invalid_in_row_ = 0;
  std::vector<RtcpMeasurement> pairs_;  // newest first
  double ticks_per_ms_ = 0.0;
  double line_offset_ = 0.0;
  bool fitted_ = false;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_RTP_TO_NTP_ESTIMATOR_H_
