// The host's absolute tick counter and its time base: CLOCK_MONOTONIC in nanoseconds with a
// time base of 1/1. Tests can freeze and step it with ScopedFakeMonotonicClock; everything
// that reads the runtime's monotonic time then sees the fake value.
#ifndef PLATFORM_SYSTEM_MONOTONIC_CLOCK_H_
#define PLATFORM_SYSTEM_MONOTONIC_CLOCK_H_

#include <cstdint>

namespace platform {

struct Timebase {
  uint32_t numerator;
  uint32_t denominator;
};

// Ticks since an arbitrary origin (boot).
uint64_t AbsoluteTicks();
// Ticks x numerator / denominator = nanoseconds.
Timebase AbsoluteTimebase();

// Test control: while one exists, AbsoluteTicks returns its value instead of the system's.
// One at a time; not for use in production code.
class ScopedFakeMonotonicClock {
 public:
  explicit ScopedFakeMonotonicClock(uint64_t start_ticks = 1000000000ull);
  ~ScopedFakeMonotonicClock();

  ScopedFakeMonotonicClock(const ScopedFakeMonotonicClock&) = delete;
  ScopedFakeMonotonicClock& operator=(const ScopedFakeMonotonicClock&) = delete;

  void SetTicks(uint64_t ticks);
  void AdvanceTicks(uint64_t ticks);
  void AdvanceMillis(int64_t ms) { AdvanceTicks(static_cast<uint64_t>(ms) * 1000000ull); }
};

}  // namespace platform

#endif  // PLATFORM_SYSTEM_MONOTONIC_CLOCK_H_
