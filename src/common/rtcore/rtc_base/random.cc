/*
 * Steps the 64-bit state by shifts and xors and scales the 32-bit output to a range without
 * division.
 */
#include "common/rtcore/rtc_base/random.h"

#include "common/rtcore/rtc_base/checks.h"

namespace rtcore {

uint32_t Random::NextOutput() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return static_cast<uint32_t>(state_) * 0x4F6CDD1Du;
}

uint32_t Random::Rand(uint32_t low, uint32_t high) {
  RTC_DCHECK_LE(low, high);
  const uint64_t x = NextOutput();
  // 64 bits, since the full range gives 2^32, which would wrap to 0. For [10, 20] the range is 11,
  // and an output of 2^31 gives 10 + 5 = 15.
  const uint64_t range = static_cast<uint64_t>(high) - low + 1;
  return low + static_cast<uint32_t>((x * range) >> 32);
}

}  // namespace rtcore
