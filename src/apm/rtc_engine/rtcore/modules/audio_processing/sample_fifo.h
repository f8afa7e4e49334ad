// Sample FIFOs between producers and consumers of 16-bit audio: a linear buffer kept from
// index 0, a ring FIFO and a small int32 buffer. Plain records owned by their users; the
// capacity (more than 0.5 s at 96 kHz) is fixed.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SAMPLE_FIFO_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SAMPLE_FIFO_H_

#include <cstdint>

namespace pelmor_apm {

constexpr int kSampleFifoSize = 52810;
constexpr int kIntBufferSize = 500;

struct SampleBuffer {
  int16_t data[kSampleFifoSize];
  int32_t count;
};

// Copies min(n, free space) samples after the current content; the rest is dropped.
void sample_buffer_append(SampleBuffer* buffer, const int16_t* in, int n);
// Copies n samples from the front (zeros where the buffer runs out) and removes them.
// Returns the number of zeros written.
int sample_buffer_take_or_zero(SampleBuffer* buffer, int16_t* out, int n);
// 1 when n samples were taken from the front; 0 (nothing changes) when fewer are held.
int sample_buffer_take_exact(SampleBuffer* buffer, int16_t* out, int n);

struct SampleRing {
  int16_t data[kSampleFifoSize];
  int32_t read;
  int32_t write;
};

// Zeroes the slots; the owner sets both indices.
void sample_ring_reset(SampleRing* ring);
int sample_ring_available(const SampleRing* ring);
// Stores n samples and returns 0, or returns kSampleRingFull and stores nothing when they do not
// fit (the ring holds at most kSampleFifoSize - 1) or n is negative.
constexpr int kSampleRingFull = -1;
int putinbuf_loop(SampleRing* ring, const int16_t* in, int n);
// Reads n samples, 0 where the ring is empty. Returns the number of zeros.
int sample_ring_get_or_zero(SampleRing* ring, int16_t* out, int n);
// 1 and n samples when at least n are held, else 0 and nothing read.
int sample_ring_get_if_available(SampleRing* ring, int16_t* out, int n);
// As get_if_available, but `out` gets n zeros when fewer are held.
int sample_ring_get_or_silence(SampleRing* ring, int16_t* out, int n);

struct IntBuffer {
  int32_t data[kIntBufferSize];
  int32_t count;
};

// Zeroes the values (the count is the owner's).
void int_buffer_clear(IntBuffer* buffer);
// Copies at most 500 - count values; the count grows by the number copied.
void int_buffer_append(IntBuffer* buffer, const int32_t* in, int n);
// Drops n values from the front; count = max(count - n, 0).
void int_buffer_drop_front(IntBuffer* buffer, int n);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_SAMPLE_FIFO_H_
