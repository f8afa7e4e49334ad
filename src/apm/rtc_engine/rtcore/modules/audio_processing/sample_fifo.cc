/*
 * Holds audio samples and integers in fixed-size storage between producers and consumers that work
 * in different block sizes. The linear buffers keep their oldest item at index 0 and shift the
 * rest down on removal, while the ring moves its read and write indices round the array instead.
 * Nothing here takes a lock, so calls on one object must not overlap.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/sample_fifo.h"

#include <cstring>

namespace pelmor_apm {

// Input beyond the free room is dropped without a report: with room for 50, appending 80 stores
// the first 50.
void sample_buffer_append(SampleBuffer* b, const int16_t* in, int n) {
  const int room = kSampleFifoSize - b->count;
  const int copy = n < room ? n : room;
  if (copy <= 0) return;
  std::memcpy(b->data + b->count, in, copy * sizeof(int16_t));
  b->count += copy;
}

// Returns how many zeros were added: with 30 held and 50 wanted, 30 are copied, 20 are zeroed and
// the result is 20.
int sample_buffer_take_or_zero(SampleBuffer* b, int16_t* out, int n) {
  if (n <= 0) return 0;
  const int held = b->count < n ? b->count : n;
  std::memcpy(out, b->data, held * sizeof(int16_t));
  std::memset(out + held, 0, (n - held) * sizeof(int16_t));
  // Source and destination overlap, which memmove allows and memcpy does not.
  std::memmove(b->data, b->data + held, (b->count - held) * sizeof(int16_t));
  b->count -= held;
  return n - held;
}

// All or nothing: when too few samples are held, neither the buffer nor out is touched.
int sample_buffer_take_exact(SampleBuffer* b, int16_t* out, int n) {
  if (n < 0 || b->count < n) return 0;
  std::memcpy(out, b->data, n * sizeof(int16_t));
  std::memmove(b->data, b->data + n, (b->count - n) * sizeof(int16_t));
  b->count -= n;
  return 1;
}

void sample_ring_reset(SampleRing* ring) { std::memset(ring->data, 0, sizeof(ring->data)); }

int sample_ring_available(const SampleRing* ring) {
  // Adding the size keeps the dividend from going negative once write has wrapped: read at size -
  // 2 and write at 1 gives 3.
  return (ring->write - ring->read + kSampleFifoSize) % kSampleFifoSize;
}

// One slot stays free, because a completely full ring would have read equal to write and look
// empty.
int putinbuf_loop(SampleRing* ring, const int16_t* in, int n) {
  // Callers feed outside-paced audio: an overflow is refused whole, never a process abort.
  if (n < 0 || n > kSampleFifoSize - 1 - sample_ring_available(ring)) return kSampleRingFull;
  for (int i = 0; i < n; ++i) {
    // The index moves before the store, so write marks the newest sample and read the last one
    // consumed; the readers advance in the same order.
    ring->write = (ring->write + 1) % kSampleFifoSize;
    ring->data[ring->write] = in[i];
  }
  return 0;
}

int sample_ring_get_or_zero(SampleRing* ring, int16_t* out, int n) {
  int zeros = 0;
  for (int i = 0; i < n; ++i) {
    if (ring->read == ring->write) {
      out[i] = 0;
      ++zeros;
    } else {
      ring->read = (ring->read + 1) % kSampleFifoSize;
      out[i] = ring->data[ring->read];
    }
  }
  return zeros;
}

int sample_ring_get_if_available(SampleRing* ring, int16_t* out, int n) {
  if (sample_ring_available(ring) < n) return 0;
  sample_ring_get_or_zero(ring, out, n);
  return 1;
}

// When short, this gives pure silence and keeps what is held: with 100 held and 160 wanted, out
// gets 160 zeros and the 100 remain.
int sample_ring_get_or_silence(SampleRing* ring, int16_t* out, int n) {
  if (sample_ring_get_if_available(ring, out, n)) return 1;
  if (n > 0) std::memset(out, 0, n * sizeof(int16_t));
  return 0;
}

void int_buffer_clear(IntBuffer* b) { std::memset(b->data, 0, sizeof(b->data)); }

void int_buffer_append(IntBuffer* b, const int32_t* in, int n) {
  const int room = kIntBufferSize - b->count;
  const int copy = n < room ? n : room;
  if (copy <= 0) return;
  std::memcpy(b->data + b->count, in, copy * sizeof(int32_t));
  b->count += copy;
}

void int_buffer_drop_front(IntBuffer* b, int n) {
  if (n <= 0) return;
  // Dropping at least everything held just resets the count, which also keeps the length below
  // from going negative.
  if (n >= b->count) {
    b->count = 0;
    return;
  }
  std::memmove(b->data, b->data + n, (b->count - n) * sizeof(int32_t));
  b->count -= n;
}

}  // namespace pelmor_apm
