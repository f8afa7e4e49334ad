// SSE2 (and MMX-level) zeroing and the prefetch.
#include <emmintrin.h>

#include <cassert>

#include "codec/h264/encoder/x86/zero_bytes.h"

namespace PikeCommon {

// Each loop runs while whole steps remain: counting a length down to exactly zero would run
// past the buffer for a length of 0 or one that is not a whole number of steps.
void ZeroBytes8_mmx(void* buffer, int32_t size) {
  assert(size > 0 && size % 8 == 0);
  uint8_t* p = static_cast<uint8_t*>(buffer);
  for (int32_t left = size; left >= 8; left -= 8, p += 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_setzero_si128());
  }
}

void ZeroBytes64_mmx(void* buffer, int32_t size) {
  assert(size > 0 && size % 64 == 0);
  uint8_t* p = static_cast<uint8_t*>(buffer);
  for (int32_t left = size; left >= 64; left -= 64, p += 64) {
    for (int i = 0; i < 64; i += 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p + i), _mm_setzero_si128());
    }
  }
}

void ZeroBytes64Aligned_sse2(void* buffer, int32_t size) {
  assert(size > 0 && size % 64 == 0);
  assert(reinterpret_cast<uintptr_t>(buffer) % 16 == 0);
  __m128i* p = static_cast<__m128i*>(buffer);
  for (int32_t left = size; left >= 64; left -= 64, p += 4) {
    for (int i = 0; i < 4; ++i) _mm_store_si128(p + i, _mm_setzero_si128());
  }
}

void PikePrefetchNta(const void* address) {
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_NTA);
}

}  // namespace PikeCommon
