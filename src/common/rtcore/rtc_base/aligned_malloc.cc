#include "common/rtcore/rtc_base/aligned_malloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace rtcore {

void* AlignedMalloc(size_t size, size_t alignment) {
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // The padded size would wrap around to a small block handed out as a huge one.
  if (size > SIZE_MAX - alignment - 7) return nullptr;
  void* raw = std::malloc(size + alignment + 7);
  if (raw == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + 7 + alignment) & ~(static_cast<uintptr_t>(alignment) - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - 8), &raw, sizeof(raw));
  return reinterpret_cast<void*>(aligned);
}

void AlignedFree(void* block) {
  if (block == nullptr) return;
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<char*>(block) - 8, sizeof(raw));
  std::free(raw);
}

}  // namespace rtcore
