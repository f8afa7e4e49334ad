// Bounded memory copy: copies nothing unless all of `length` fits into `capacity`.
#ifndef COMMON_RTCORE_RTC_BASE_SAFE_MEM_COPY_H_
#define COMMON_RTCORE_RTC_BASE_SAFE_MEM_COPY_H_

#include <cstdint>

// Returns `length`, or 0 (nothing copied) when a pointer is null, the capacity or the length
// is 0, or the capacity is smaller than the length. Overlapping ranges are moved safely.
uint32_t SafeMemCopy(void* dest, uint32_t capacity, const void* src, uint32_t length);

#endif  // COMMON_RTCORE_RTC_BASE_SAFE_MEM_COPY_H_
