// Wall clock of the log-file chain (line stamps and file names), replaceable by tests.
#ifndef LOGGING_LOG_CLOCK_H_
#define LOGGING_LOG_CLOCK_H_

#include <cstdint>

namespace tarvel {

using WallClockMicrosFn = int64_t (*)();

// Microseconds since the Unix epoch.
int64_t LogClockMicros();

// Replaces the clock for every log-file component; nullptr restores the system clock.
void SetLogClockForTesting(WallClockMicrosFn clock);

}  // namespace tarvel

#endif  // LOGGING_LOG_CLOCK_H_
