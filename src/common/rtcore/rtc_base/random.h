// Small deterministic generator (xorshift64*) for non-cryptographic choices of the media
// stack; equal seeds give equal sequences. Secrets use the secure generator instead.
#ifndef COMMON_RTCORE_RTC_BASE_RANDOM_H_
#define COMMON_RTCORE_RTC_BASE_RANDOM_H_

#include <cstdint>

namespace rtcore {

class Random {
 public:
  // A seed of 0 gives 0 for ever.
  explicit Random(uint64_t seed) : state_(seed) {}

  // A value in [low, high] (low <= high); the full 32-bit range is allowed.
  uint32_t Rand(uint32_t low, uint32_t high);

 private:
  uint32_t NextOutput();

  uint64_t state_;
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_RANDOM_H_
