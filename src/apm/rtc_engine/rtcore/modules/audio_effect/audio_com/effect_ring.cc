/*
 * Moves elements through a circular array in at most two copies, one up to the end and one from
 * the start. Equal positions mean empty while wrap is 0 and full while it is 1, so whichever side
 * crosses the end must update the flag with its position. Writing sets the flag, and reading goes
 * through EffectRing_MoveReadPtr, which clears it, or sets it again when stepping back.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/effect_ring.h"

#include <cstdlib>
#include <cstring>

namespace {

char* At(const EffectRing* ring, size_t pos) { return ring->data + pos * ring->element_size; }

}  // namespace

// Zeroed memory makes the new ring empty at once. *handle is written only on success, and the
// record is released when its data cannot be allocated.
int EffectRing_Create(EffectRing** handle, size_t element_count, size_t element_size) {
  if (handle == nullptr || element_count == 0 || element_size == 0) return -1;
  auto* ring = static_cast<EffectRing*>(std::calloc(1, sizeof(EffectRing)));
  if (ring == nullptr) return -1;
  ring->data = static_cast<char*>(std::calloc(element_count, element_size));
  if (ring->data == nullptr) {
    std::free(ring);
    return -1;
  }
  ring->element_count = element_count;
  ring->element_size = element_size;
  *handle = ring;
  return 0;
}

int EffectRing_Init(EffectRing* ring) {
  if (ring == nullptr) return -1;
  ring->read_pos = 0;
  ring->write_pos = 0;
  ring->wrap = 0;
  std::memset(ring->data, 0, ring->element_count * ring->element_size);
  return 0;
}

int EffectRing_Free(EffectRing* ring) {
  if (ring == nullptr) return -1;
  std::free(ring->data);
  std::free(ring);
  return 0;
}

size_t EffectRing_AvailableRead(const EffectRing* ring) {
  if (ring == nullptr) return 0;
  // With 10 elements, read at 7, write at 2 and wrap 1, 10 - 7 + 2 = 5 are readable.
  return ring->wrap == 0 ? ring->write_pos - ring->read_pos
                         : ring->element_count - ring->read_pos + ring->write_pos;
}

size_t EffectRing_AvailableWrite(const EffectRing* ring) {
  if (ring == nullptr) return 0;
  return ring->element_count - EffectRing_AvailableRead(ring);
}

size_t EffectRing_Write(EffectRing* ring, const void* data, size_t n) {
  if (ring == nullptr || data == nullptr) return 0;
  const size_t count = n < EffectRing_AvailableWrite(ring) ? n : EffectRing_AvailableWrite(ring);
  // Writing 5 at position 8 of 10 puts 2 at the end and 3 at the start; the position goes 13 - 10
  // = 3 and wrap becomes 1. Since count is limited to the free space, this crossing happens only
  // from wrap 0.
  const size_t first =
      ring->element_count - ring->write_pos < count ? ring->element_count - ring->write_pos : count;
  const char* src = static_cast<const char*>(data);
  std::memcpy(At(ring, ring->write_pos), src, first * ring->element_size);
  std::memcpy(ring->data, src + first * ring->element_size, (count - first) * ring->element_size);
  ring->write_pos += count;
  if (ring->write_pos >= ring->element_count) {
    ring->write_pos -= ring->element_count;
    ring->wrap = 1;
  }
  return count;
}

size_t EffectRing_Read(EffectRing* ring, void** data_ptr, void* copy_buffer, size_t n) {
  if (ring == nullptr) return 0;
  const size_t count = n < EffectRing_AvailableRead(ring) ? n : EffectRing_AvailableRead(ring);
  const size_t first =
      ring->element_count - ring->read_pos < count ? ring->element_count - ring->read_pos : count;
  // Here copy_buffer stays untouched and the caller gets a pointer into the ring. The slots count
  // as free once this returns, so a later write may overwrite them.
  if (first == count && data_ptr != nullptr) {
    *data_ptr = At(ring, ring->read_pos);
  } else if (copy_buffer != nullptr) {
    char* dst = static_cast<char*>(copy_buffer);
    std::memcpy(dst, At(ring, ring->read_pos), first * ring->element_size);
    std::memcpy(dst + first * ring->element_size, ring->data, (count - first) * ring->element_size);
    if (data_ptr != nullptr) *data_ptr = copy_buffer;
  } else {
    return 0;  // nowhere to put the elements: nothing is consumed
  }
  EffectRing_MoveReadPtr(ring, static_cast<int>(count));
  return count;
}

int EffectRing_MoveReadPtr(EffectRing* ring, int n) {
  if (ring == nullptr) return 0;
  // Signed values are needed because n and the new position can be negative.
  const int readable = static_cast<int>(EffectRing_AvailableRead(ring));
  const int free_space = static_cast<int>(EffectRing_AvailableWrite(ring));
  if (n > readable) n = readable;
  if (n < -free_space) n = -free_space;
  const int size = static_cast<int>(ring->element_count);
  // Stepping back makes elements already read readable again. With 10 elements, both positions at
  // 2 and wrap 0, n = -5 gives -3 + 10 = 7 with wrap 1, so 5 are available.
  int pos = static_cast<int>(ring->read_pos) + n;
  if (pos >= size) {
    pos -= size;
    ring->wrap = 0;  // read caught up with write's lap
  } else if (pos < 0) {
    pos += size;
    ring->wrap = 1;
  }
  ring->read_pos = static_cast<size_t>(pos);
  return n;
}
