// Conversions between Unix time and NTP time values (seconds since 1900 in the upper 32 bits,
// the binary fraction in the lower 32).
#ifndef API_NETWORK_CLOCK_NTP_TIME_FUNCTIONS_H_
#define API_NETWORK_CLOCK_NTP_TIME_FUNCTIONS_H_

#include <sys/time.h>

#include "common/rtcore/rtc_base/ntp_time.h"

using ntpTime = rtcore::NtpTime;

// The current local time.
ntpTime ntp_time_now();
// Whole seconds + 2208988800 (mod 2^32); the fraction is microseconds x 2^32 / 10^6, truncated.
ntpTime unix2ntp(const timeval& unix_time);
// Whole seconds + fraction x 2^-32.
double ntpSeconds(const ntpTime& time);
// stop - start in seconds: the signed 32-bit difference of the whole seconds (with borrow)
// plus the fraction difference x 2^-32.
double ntpDiffSeconds(const ntpTime& start, const ntpTime& stop);
// The current local time as NTP seconds.
double getCurrentNowTime();

#endif  // API_NETWORK_CLOCK_NTP_TIME_FUNCTIONS_H_
