/*
 * Keeps up to two (NTP, RTP) pairs, newest first, and fits rtp = ticks_per_ms * ms + offset
 * through them; Estimate solves that line for ms. AddReport filters known reports, then invalid
 * ones, and refits after storing. RTP timestamps wrap at 32 bits, so comparisons and the fit
 * unwrap the later value against an older stored one.
 */
#include "common/rtcore/rtc_base/rtp_to_ntp_estimator.h"

#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {
namespace {

constexpr int32_t kMaxInvalidInRow = 2;
constexpr int64_t kWrap = int64_t{1} << 32;

// `rtp` unwrapped against an older timestamp `prev`: a forward wrap adds 2^32. False when
// `rtp` lies behind `prev` across a wrap.
bool UnwrapAgainst(uint32_t rtp, uint32_t prev, int64_t* unwrapped) {
  // The difference modulo 2^32, read as signed, tells the shorter way round. With prev 4294922296
  // and rtp 45000 it is +90000, so rtp is ahead and unwraps to 4295012296.
  const bool forward = static_cast<int32_t>(rtp - prev) > 0;
  const bool backward = static_cast<int32_t>(prev - rtp) > 0;
  if (rtp < prev && forward) {
    *unwrapped = rtp + kWrap;
  } else if (rtp >= prev && backward) {
    return false;
  } else {
    *unwrapped = rtp;
  }
  return true;
}

}  // namespace

bool RtpToNtpEstimator::IsValid(const RtcpMeasurement& measurement) const {
  const int64_t ntp_ms = measurement.ntp_time.ToMs();
  for (const RtcpMeasurement& stored : pairs_) {
    if (ntp_ms <= stored.ntp_time.ToMs()) return false;
    int64_t unwrapped = 0;
    if (!UnwrapAgainst(measurement.rtp_timestamp, stored.rtp_timestamp, &unwrapped)) return false;
    // Catches a step back without a wrap, such as 170000 after 180000, which UnwrapAgainst passes
    // unchanged.
    if (unwrapped <= stored.rtp_timestamp) {
      RTC_LOG(kLogWarning) << "Newer RTCP SR report with older RTP timestamp, dropping";
      return false;
    }
  }
  return true;
}

bool RtpToNtpEstimator::AddReport(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp,
                                  bool* new_rtcp_sr) {
  *new_rtcp_sr = false;
  const RtcpMeasurement measurement{NtpTime(ntp_secs, ntp_frac), rtp_timestamp};
  // Must come before IsValid, which would reject equal values and count a harmless repeat as
  // invalid.
  for (const RtcpMeasurement& stored : pairs_) {
    if (stored.ntp_time == measurement.ntp_time || stored.rtp_timestamp == rtp_timestamp) {
      return true;  // already known
    }
  }
  if (!measurement.ntp_time.Valid()) return false;

  if (!IsValid(measurement)) {
    // Compares the count before the increment: 0 and 1 refuse the report, 2 lets the third one
    // clear the pairs and be stored.
    if (invalid_in_row_++ < kMaxInvalidInRow) return false;
    RTC_LOG(kLogWarning)
        << "Multiple consecutively invalid RTCP SR reports, clearing measurements.";
    pairs_.clear();
  }
  invalid_in_row_ = 0;
  if (pairs_.size() == kMaxPairs) pairs_.pop_back();
  pairs_.insert(pairs_.begin(), measurement);
  *new_rtcp_sr = true;
  UpdateParameters();
  return true;
}

void RtpToNtpEstimator::UpdateParameters() {
  if (pairs_.size() != kMaxPairs) return;
  const RtcpMeasurement& newest = pairs_[0];
  const RtcpMeasurement& oldest = pairs_[1];
  int64_t newest_rtp = 0;
  if (!UnwrapAgainst(newest.rtp_timestamp, oldest.rtp_timestamp, &newest_rtp)) return;
  const int64_t newest_ms = newest.ntp_time.ToMs();
  const int64_t elapsed_ms = newest_ms - oldest.ntp_time.ToMs();
  if (elapsed_ms <= 0) return;
  // Unsigned subtraction gives the right distance even when the newer timestamp has wrapped.
  const uint32_t ticks = newest.rtp_timestamp - oldest.rtp_timestamp;
  ticks_per_ms_ = static_cast<double>(ticks) / elapsed_ms;
  // For (1000 ms, 90000) and (2000 ms, 180000) the slope is 90 and the offset 180000 - 90 * 2000 =
  // 0.
  line_offset_ = newest_rtp - ticks_per_ms_ * newest_ms;
  fitted_ = true;
}

bool RtpToNtpEstimator::Estimate(int64_t rtp_timestamp, int64_t* ntp_timestamp_ms) const {
  if (!fitted_ || pairs_.empty()) return false;
  int64_t unwrapped = 0;
  // The oldest pair is also the reference of the fit, so both use the same unwrapped scale.
  if (!UnwrapAgainst(static_cast<uint32_t>(rtp_timestamp), pairs_.back().rtp_timestamp,
                     &unwrapped)) {
    return false;
  }
  // Adding 0.5 makes the truncating conversion below round to the nearest millisecond.
  const double estimated = (unwrapped - line_offset_) / ticks_per_ms_ + 0.5;
  if (estimated < 0) return false;
  // A degenerate fit from remote reports could overflow the conversion to 64 bits.
  if (estimated >= 9.2e18) return false;
  *ntp_timestamp_ms = static_cast<int64_t>(estimated);
  return true;
}

}  // namespace rtcore
