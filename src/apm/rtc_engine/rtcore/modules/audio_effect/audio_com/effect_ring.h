// Ring buffer of fixed-size elements that carries samples between blocks of different sizes
// (the FFT equaliser's 1024-sample blocks, the tempo stage's irregular output). Read and write
// positions plus a lap flag tell a full ring from an empty one. One thread at a time.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_EFFECT_RING_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_EFFECT_RING_H_

#include <cstddef>

struct EffectRing {
  size_t read_pos;
  size_t write_pos;
  size_t element_count;
  size_t element_size;
  int wrap;  // 0: read and write on the same lap; 1: write one lap ahead
  char* data;
};

// 0, or -1 without a handle pointer, with a zero size or when memory runs out.
int EffectRing_Create(EffectRing** handle, size_t element_count, size_t element_size);
// Empties the ring and zeroes its data. 0, or -1 for null.
int EffectRing_Init(EffectRing* ring);
// 0, or -1 for null.
int EffectRing_Free(EffectRing* ring);
// Writes min(n, free) elements; returns the number written.
size_t EffectRing_Write(EffectRing* ring, const void* data, size_t n);
// Reads min(n, available) elements. When they lie contiguously and `data_ptr` is given,
// *data_ptr points into the ring; otherwise they are copied into `copy_buffer` (room for n)
// and *data_ptr, if given, points there. Returns the number read.
size_t EffectRing_Read(EffectRing* ring, void** data_ptr, void* copy_buffer, size_t n);
// Moves the read position by n (negative: back), clamped to [-free, available]; returns the
// count moved.
int EffectRing_MoveReadPtr(EffectRing* ring, int n);
size_t EffectRing_AvailableRead(const EffectRing* ring);
size_t EffectRing_AvailableWrite(const EffectRing* ring);

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_EFFECT_RING_H_
