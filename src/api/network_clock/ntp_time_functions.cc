/*
 * Turns the local wall clock into NTP values and those into seconds held as doubles;
 * getCurrentNowTime chains the conversions.
 */
#include "api/network_clock/ntp_time_functions.h"

#include <cstdint>

ntpTime ntp_time_now() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return unix2ntp(now);
}

ntpTime unix2ntp(const timeval& unix_time) {
  const uint32_t whole = static_cast<uint32_t>(unix_time.tv_sec) + rtcore::kNtpJan1970;
  // Widened to 64 bits before the shift so that no bits are lost: 500000 microseconds gives 2^31,
  // half a second.
  const uint32_t fraction =
      static_cast<uint32_t>((static_cast<uint64_t>(unix_time.tv_usec) << 32) / 1000000);
  return ntpTime(whole, fraction);
}

double ntpSeconds(const ntpTime& time) {
  return time.seconds() + time.fractions() / rtcore::kMagicNtpFractionalUnit;
}

double ntpDiffSeconds(const ntpTime& start, const ntpTime& stop) {
  // The unsigned subtraction wraps and the signed cast reads it back, so short spans survive the
  // 2^32 rollover: from 4294967295 to 1 gives 2.
  const int32_t whole = static_cast<int32_t>(stop.seconds() - start.seconds());
  const int64_t fraction = static_cast<int64_t>(stop.fractions()) - start.fractions();
  return whole + fraction / rtcore::kMagicNtpFractionalUnit;
}

double getCurrentNowTime() { return ntpSeconds(ntp_time_now()); }
