/*
 * Reads the steady clock, whose starting point is unspecified, so values are good for differences
 * only.
 */
#include "core/core_clock.h"

#include <chrono>

namespace avcore {

int64_t CoreNowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole milliseconds: 1999 microseconds gives 1.
int64_t CoreNowMillis() { return CoreNowMicros() / 1000; }

}  // namespace avcore
