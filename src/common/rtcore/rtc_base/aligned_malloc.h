// Heap blocks aligned to a power of two. The pointer malloc returned is kept in the 8 bytes
// just before the aligned block, where AlignedFree finds it.
#ifndef COMMON_RTCORE_RTC_BASE_ALIGNED_MALLOC_H_
#define COMMON_RTCORE_RTC_BASE_ALIGNED_MALLOC_H_

#include <cstddef>

namespace rtcore {

// Null when size is 0, the alignment is not a power of two, or memory runs out.
void* AlignedMalloc(size_t size, size_t alignment);
// Frees a block from AlignedMalloc; null is ignored.
void AlignedFree(void* block);

}  // namespace rtcore

#endif  // COMMON_RTCORE_RTC_BASE_ALIGNED_MALLOC_H_
