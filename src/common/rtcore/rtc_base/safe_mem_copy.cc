/*
 * Validates the arguments, then chooses the copy routine by address distance.
 */
#include "common/rtcore/rtc_base/safe_mem_copy.h"

#include <cstring>

uint32_t SafeMemCopy(void* dest, uint32_t capacity, const void* src, uint32_t length) {
  if (!dest || !src || capacity == 0 || length == 0 || capacity < length) return 0;
  const uintptr_t d = reinterpret_cast<uintptr_t>(dest);
  const uintptr_t s = reinterpret_cast<uintptr_t>(src);
  const uintptr_t distance = d > s ? d - s : s - d;
  // Starts closer than `length` overlap, which memcpy forbids: distance 2, length 8.
  if (distance < length) {
    memmove(dest, src, length);
  } else {
    memcpy(dest, src, length);
  }
  return length;
}
