/*
 * Hands out aligned blocks from malloc and keeps a byte count of the live ones. PikeMalloc writes
 * the requested size and the raw address in front of the block, and PikeFree reads both back, so a
 * block carries all that its release needs besides the object's alignment.
 */
#include "codec/h264/common/memory_align.h"

#include <cstdlib>
#include <cstring>

namespace PikeCommon {
namespace {

// Header bytes kept before the user pointer: the size (4) and the raw address (8).
constexpr uint32_t kHeaderBytes = 12;
constexpr uint32_t kSizeOffset = 12;
constexpr uint32_t kRawOffset = 8;
constexpr int64_t kMaxRequest = 0x7FFFFFFF;

uint32_t ValidAlignment(int32_t alignment) {
  // Only a power of two aligns under the mask placement: 48 would give misaligned blocks.
  if (alignment < static_cast<int32_t>(CMemoryAlign::kDefaultAlignment)) {
    return CMemoryAlign::kDefaultAlignment;
  }
  if ((alignment & (alignment - 1)) != 0) return CMemoryAlign::kDefaultAlignment;
  return static_cast<uint32_t>(alignment);
}

}  // namespace

CMemoryAlign::CMemoryAlign(int32_t alignment) : alignment_(ValidAlignment(alignment)) {}

CMemoryAlign::~CMemoryAlign() = default;

void* CMemoryAlign::PikeMalloc(uint32_t size, const char* /*tag*/) {
  // Summed in 64 bits, so a size near 2^32 is refused instead of wrapping to a small request.
  const int64_t request = static_cast<int64_t>(size) + alignment_ + kHeaderBytes - 1;
  if (request > kMaxRequest) return nullptr;
  uint8_t* raw = static_cast<uint8_t*>(malloc(static_cast<size_t>(request)));
  if (raw == nullptr) return nullptr;
  const uintptr_t mask = alignment_ - 1;
  // Rounds up after leaving room for the header: a raw address of 0x1000 with alignment 16 gives
  // 0x101B & ~15 = 0x1010.
  uint8_t* user =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + kHeaderBytes + mask) & ~mask);
  memcpy(user - kRawOffset, &raw, sizeof(raw));
  memcpy(user - kSizeOffset, &size, sizeof(size));
  usage_ += static_cast<uint32_t>(request);
  return user;
}

void* CMemoryAlign::PikeMallocz(uint32_t size, const char* tag) {
  void* block = PikeMalloc(size, tag);
  if (block != nullptr) memset(block, 0, size);
  return block;
}

void CMemoryAlign::PikeFree(void* block, const char* /*tag*/) {
  if (block == nullptr) return;
  uint8_t* user = static_cast<uint8_t*>(block);
  uint8_t* raw = nullptr;
  uint32_t size = 0;
  memcpy(&raw, user - kRawOffset, sizeof(raw));
  // The header lies inside the malloc block, so both fields must be read before free.
  memcpy(&size, user - kSizeOffset, sizeof(size));
  usage_ -= size + alignment_ + kHeaderBytes - 1;
  free(raw);
}

}  // namespace PikeCommon
