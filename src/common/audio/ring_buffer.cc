/*
 * Keeps a first-in, first-out queue of equal-sized elements in one heap block. Writing advances
 * write_pos, reading advances read_pos, and rw_wrap records whether the writer is a lap ahead. The
 * flag is what tells a full buffer from an empty one, since the two positions are equal in both
 * cases. Every count is in elements and is cut to what fits or is available, so callers must check
 * the returned number.
 */
#include "common/audio/ring_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

RingBuffer* RingBuffer_Create(size_t element_count, size_t element_size) {
  // This must come first, because element_size is a divisor in the next check.
  if (element_count == 0 || element_size == 0) return nullptr;
  // Refuse a size whose byte count would overflow.
  if (element_count > SIZE_MAX / element_size) return nullptr;
  RingBuffer* self = static_cast<RingBuffer*>(std::malloc(sizeof(RingBuffer)));
  if (self == nullptr) return nullptr;
  self->data = static_cast<char*>(std::malloc(element_count * element_size));
  if (self->data == nullptr) {
    std::free(self);
    return nullptr;
  }
  self->element_count = element_count;
  self->element_size = element_size;
  // Init clears the block by element_count and element_size, so both have to be set before it.
  RingBuffer_Init(self);
  return self;
}

// Also empties a buffer in use: the memory is kept, and unread elements are lost.
void RingBuffer_Init(RingBuffer* self) {
  if (self == nullptr) return;
  self->read_pos = 0;
  self->write_pos = 0;
  self->rw_wrap = 0;
  std::memset(self->data, 0, self->element_count * self->element_size);
}

void RingBuffer_Free(RingBuffer* self) {
  if (self == nullptr) return;
  std::free(self->data);
  std::free(self);
}

size_t RingBuffer_AvailableRead(const RingBuffer* self) {
  if (self == nullptr) return 0;
  if (self->rw_wrap == 0) return self->write_pos - self->read_pos;
  return self->element_count - self->read_pos + self->write_pos;
}

size_t RingBuffer_AvailableWrite(const RingBuffer* self) {
  if (self == nullptr) return 0;
  return self->element_count - RingBuffer_AvailableRead(self);
}

size_t RingBuffer_Read(RingBuffer* self, void** data_ptr, void* dst, size_t count) {
  // dst is required even when data_ptr is given, because a wrapped run can only be delivered as a
  // copy.
  if (self == nullptr || dst == nullptr) return 0;
  const size_t readable = RingBuffer_AvailableRead(self);
  const size_t n = count < readable ? count : readable;
  const size_t margin = self->element_count - self->read_pos;
  const size_t esize = self->element_size;
  char* first = self->data + self->read_pos * esize;
  if (n > margin) {
    // The run wraps: both pieces go to the destination.
    std::memcpy(dst, first, margin * esize);
    std::memcpy(static_cast<char*>(dst) + margin * esize, self->data, (n - margin) * esize);
    if (data_ptr != nullptr) *data_ptr = dst;
  } else if (data_ptr != nullptr) {
    *data_ptr = first;
  } else if (n > 0) {
    std::memcpy(dst, first, n * esize);
  }
  // The elements count as free from here on, so a pointer handed out into the block holds good
  // only until a later write reuses that space.
  RingBuffer_MoveReadPtr(self, static_cast<int>(n));
  return n;
}

size_t RingBuffer_Write(RingBuffer* self, const void* src, size_t count) {
  if (self == nullptr || src == nullptr) return 0;
  const size_t writable = RingBuffer_AvailableWrite(self);
  const size_t n = count < writable ? count : writable;
  const size_t esize = self->element_size;
  const char* in = static_cast<const char*>(src);
  size_t left = n;
  const size_t margin = self->element_count - self->write_pos;
  // Reaching the end exactly also wraps, which keeps write_pos below element_count. With 4
  // elements, write_pos 3 and 3 to write, one goes to index 3 and two to the start, leaving
  // write_pos at 2.
  if (left >= margin && left > 0) {
    std::memcpy(self->data + self->write_pos * esize, in, margin * esize);
    self->write_pos = 0;
    self->rw_wrap = 1;
    in += margin * esize;
    left -= margin;
  }
  if (left > 0) std::memcpy(self->data + self->write_pos * esize, in, left * esize);
  self->write_pos += left;
  return n;
}

// A negative count steps back over elements already read and makes them readable again, limited by
// the free space so that it cannot pass the writer.
int RingBuffer_MoveReadPtr(RingBuffer* self, int count) {
  if (self == nullptr) return 0;
  const long readable = static_cast<long>(RingBuffer_AvailableRead(self));
  const long writable = static_cast<long>(RingBuffer_AvailableWrite(self));
  // Signed arithmetic is needed here, as both the move and the new position can be below zero.
  long move = count;
  if (move > readable) move = readable;
  if (move < -writable) move = -writable;
  long pos = static_cast<long>(self->read_pos) + move;
  const long size = static_cast<long>(self->element_count);
  if (pos >= size) {
    pos -= size;
    self->rw_wrap = 0;
  }
  if (pos < 0) {
    pos += size;
    self->rw_wrap = 1;
  }
  self->read_pos = static_cast<size_t>(pos);
  return static_cast<int>(move);
}
