/*
 * Turns a received RTP timestamp into receiver NTP milliseconds in stages. Sender reports feed
 * rtp_to_ntp_, which yields sender NTP time, and each new report also feeds extrapolator_, which
 * maps that time to the local clock. Estimate chains the two and then shifts the result by the
 * current gap between local and NTP time, so it gives -1 until rtp_to_ntp_ can answer.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remote_ntp_time_estimator.h"

#include <cmath>

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kLogIntervalMs = 10000;
// 2^32 / 1000, the NTP fraction units in one millisecond: a fraction of 0x80000000 gives 500 ms.
constexpr double kNtpFracPerMs = 4294967.296;
constexpr int64_t kTicksPerMs = 90;

}  // namespace

RemoteNtpTimeEstimator::RemoteNtpTimeEstimator(rtcore::Clock* clock)
    : clock_(clock), extrapolator_(clock->NowMillis()) {}

bool RemoteNtpTimeEstimator::UpdateRtcpTimestamp(int64_t rtt_ms, uint32_t ntp_secs,
                                                 uint32_t ntp_frac, uint32_t rtp_timestamp) {
  bool new_rtcp_sr = false;
  if (!rtp_to_ntp_.AddReport(ntp_secs, ntp_frac, rtp_timestamp, &new_rtcp_sr)) return false;
  // A repeated report still returns true but must not feed the extrapolator, since its arrival
  // time now would not match its send time.
  if (new_rtcp_sr) {
    // The sender's send time plus half the RTT, on a 90 kHz scale.
    const int64_t sender_send_ms =
        int64_t{ntp_secs} * 1000 + rtt_ms / 2 + std::lround(ntp_frac / kNtpFracPerMs);
    // The cast wraps the 90 kHz value to 32 bits, and Estimate has to wrap in the same way.
    extrapolator_.Update(clock_->NowMillis(), static_cast<uint32_t>(sender_send_ms * kTicksPerMs));
  }
  return true;
}

int64_t RemoteNtpTimeEstimator::Estimate(uint32_t rtp_timestamp) {
  int64_t sender_capture_ntp_ms = 0;
  if (!rtp_to_ntp_.Estimate(rtp_timestamp, &sender_capture_ntp_ms)) return -1;
  const int64_t now_ms = clock_->NowMillis();
  const int64_t receiver_capture_ms = extrapolator_.ExtrapolateLocalTime(
      static_cast<uint32_t>(sender_capture_ntp_ms * kTicksPerMs), now_ms, 0);
  // Both clocks are read close together, so their difference moves the local result onto the NTP
  // scale.
  const int64_t receiver_capture_ntp_ms = receiver_capture_ms + (clock_->NowNtpMillis() - now_ms);
  if (now_ms - last_log_ms_ > kLogIntervalMs) {
    ZAMO_LOG(kLogInfo) << "RTP timestamp: " << rtp_timestamp
                       << " in NTP clock: " << sender_capture_ntp_ms
                       << " estimated time in receiver clock: " << receiver_capture_ms
                       << " converted to NTP clock: " << receiver_capture_ntp_ms;
    last_log_ms_ = now_ms;
  }
  return receiver_capture_ntp_ms;
}

}  // namespace rtcore_qos
