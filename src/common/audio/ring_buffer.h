// Ring buffer of fixed-size elements over one owned block. Not locked: one writer and one
// reader must be serialised by the owner. Every call accepts a null buffer and then does
// nothing (returns 0).
#ifndef COMMON_AUDIO_RING_BUFFER_H_
#define COMMON_AUDIO_RING_BUFFER_H_

#include <cstddef>

struct RingBuffer {
  size_t read_pos;
  size_t write_pos;
  size_t element_count;
  size_t element_size;
  int rw_wrap;  // 0: same lap; 1: the write position has wrapped and is one lap ahead
  char* data;
};

// A zeroed buffer, or null when either argument is 0 or memory runs out.
RingBuffer* RingBuffer_Create(size_t element_count, size_t element_size);
void RingBuffer_Init(RingBuffer* self);
void RingBuffer_Free(RingBuffer* self);

// Reads up to `count` elements. A run in one piece is handed out through `data_ptr` without
// copying when `data_ptr` is given; otherwise (or when the run wraps) it is copied to `dst`
// and `*data_ptr` (if given) points at `dst`.
size_t RingBuffer_Read(RingBuffer* self, void** data_ptr, void* dst, size_t count);
size_t RingBuffer_Write(RingBuffer* self, const void* src, size_t count);
// Moves the read position by `count` within [-writable, readable]; returns the move made.
int RingBuffer_MoveReadPtr(RingBuffer* self, int count);
size_t RingBuffer_AvailableRead(const RingBuffer* self);
size_t RingBuffer_AvailableWrite(const RingBuffer* self);

// The audio processing module's names for the same ring.
inline RingBuffer* RtCore_CreateBuffer(size_t element_count, size_t element_size) {
  return RingBuffer_Create(element_count, element_size);
}
inline void RtCore_InitBuffer(RingBuffer* self) { RingBuffer_Init(self); }
inline void RtCore_FreeBuffer(RingBuffer* self) { RingBuffer_Free(self); }
inline size_t RtCore_ReadBuffer(RingBuffer* self, void** data_ptr, void* dst, size_t count) {
  return RingBuffer_Read(self, data_ptr, dst, count);
}
inline size_t RtCore_WriteBuffer(RingBuffer* self, const void* src, size_t count) {
  return RingBuffer_Write(self, src, count);
}
inline int RtCore_MoveReadPtr(RingBuffer* self, int count) {
  return RingBuffer_MoveReadPtr(self, count);
}
inline size_t RtCore_available_read(const RingBuffer* self) {
  return RingBuffer_AvailableRead(self);
}
inline size_t RtCore_available_write(const RingBuffer* self) {
  return RingBuffer_AvailableWrite(self);
}

#endif  // COMMON_AUDIO_RING_BUFFER_H_
