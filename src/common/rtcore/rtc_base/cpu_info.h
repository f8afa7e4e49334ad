// Number of processor cores available to the process, computed once and cached.
#ifndef COMMON_RTCORE_RTC_BASE_CPU_INFO_H_
#define COMMON_RTCORE_RTC_BASE_CPU_INFO_H_

#include <cstdint>

namespace rtcore {

uint32_t AvailableCoreCount();

// Test control: forgets the cached count so that the next call computes it again.
void ResetCoreCountForTesting();

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_CPU_INFO_H_
