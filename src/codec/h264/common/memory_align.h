// Aligned heap blocks with a running count of the bytes handed out. Each block is carved from
// one malloc of size + alignment + 11 bytes: the caller's size sits 12 bytes before the aligned
// user pointer and the raw malloc address in the 8 bytes just before it. Every live block counts
// size + alignment + 11 bytes. No lock: callers sharing one object serialise their calls.
#ifndef CODEC_H264_COMMON_MEMORY_ALIGN_H_
#define CODEC_H264_COMMON_MEMORY_ALIGN_H_

#include <cstdint>

namespace PikeCommon {

class CMemoryAlign {
 public:
  static constexpr uint32_t kDefaultAlignment = 16;

  // Powers of two of at least 16 are taken as they are; anything else gives 16.
  explicit CMemoryAlign(int32_t alignment);
  // Frees nothing: owners return every block first.
  virtual ~CMemoryAlign();
  CMemoryAlign(const CMemoryAlign&) = delete;
  CMemoryAlign& operator=(const CMemoryAlign&) = delete;

  // A zero-filled block of `size` bytes, or null when memory runs out or the request does not
  // fit in 31 bits. `tag` names the buffer and is not used.
  void* PikeMallocz(uint32_t size, const char* tag);
  // As PikeMallocz without the zero fill.
  void* PikeMalloc(uint32_t size, const char* tag);
  // Null does nothing. Only blocks of this object may be passed.
  void PikeFree(void* block, const char* tag);

  uint32_t PikeGetMemoryUsage() const { return usage_; }
  uint32_t alignment() const { return alignment_; }

 private:
  const uint32_t alignment_;
  uint32_t usage_ = 0;  // modulo 2^32
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_MEMORY_ALIGN_H_
