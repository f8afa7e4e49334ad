// An NTP time value: whole seconds since 1900-01-01 UTC in the upper 32 bits, the binary
// fraction of a second in the lower 32.
#ifndef COMMON_RTCORE_RTC_BASE_NTP_TIME_H_
#define COMMON_RTCORE_RTC_BASE_NTP_TIME_H_

#include <cstdint>

namespace rtcore {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint32_t kNtpJan1970 = 2208988800u;
// One second in NTP fraction units.
constexpr double kMagicNtpFractionalUnit = 4294967296.0;

class NtpTime {
 public:
  NtpTime() = default;
  explicit NtpTime(uint64_t value) : value_(value) {}
  NtpTime(uint32_t seconds, uint32_t fractions)
      : value_((static_cast<uint64_t>(seconds) << 32) | fractions) {}

  bool Valid() const { return value_ != 0; }
  uint32_t seconds() const { return static_cast<uint32_t>(value_ >> 32); }
  uint32_t fractions() const { return static_cast<uint32_t>(value_); }
  uint64_t value() const { return value_; }

  // seconds x 1000 + the fraction in rounded milliseconds.
  int64_t ToMs() const;

  bool operator==(const NtpTime& other) const { return value_ == other.value_; }
  bool operator!=(const NtpTime& other) const { return value_ != other.value_; }

 private:
  uint64_t value_ = 0;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_NTP_TIME_H_
