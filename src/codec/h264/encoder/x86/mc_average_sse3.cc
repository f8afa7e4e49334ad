// The SSE3 16-column full-pel copy: unaligned loads that never split a cache line (LDDQU).
#include <pmmintrin.h>

#include <cassert>

#include "codec/h264/encoder/x86/mc_average.h"

namespace PikeCommon {

void McCopyW16_sse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t height) {
  assert(height >= 1);
  for (; height > 0; --height) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_lddqu_si128(reinterpret_cast<const __m128i*>(src)));
    src += src_stride;
    dst += dst_stride;
  }
}

}  // namespace PikeCommon
