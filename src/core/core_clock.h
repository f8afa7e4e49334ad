// Monotonic time of the task framework, in one place so that the process clock can take over
// without touching the queues.
#ifndef CORE_CORE_CLOCK_H_
#define CORE_CORE_CLOCK_H_

#include <cstdint>

namespace avcore {

int64_t CoreNowMillis();
int64_t CoreNowMicros();

}  // namespace avcore

#endif  // CORE_CORE_CLOCK_H_
