/*
 * Converts an NTP value to milliseconds, rounding the fraction to the nearest one.
 */
#include "common/rtcore/rtc_base/ntp_time.h"

namespace rtcore {

int64_t NtpTime::ToMs() const {
  // A fraction of 2147483648, half a second, gives 500; one close to the full unit rounds to 1000
  // and so carries into the next second.
  const double fraction_ms = fractions() / (kMagicNtpFractionalUnit / 1000.0);
  return static_cast<int64_t>(seconds()) * 1000 + static_cast<int64_t>(fraction_ms + 0.5);
}

}  // namespace rtcore
