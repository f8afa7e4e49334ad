// The SSSE3 cache-line member of the two-plane average. LDDQU loads a row that straddles a
// cache line without the split-load penalty, so it reads only the row's bytes and accepts any
// pair of source offsets.
#include <tmmintrin.h>

#include <cassert>

#include "codec/h264/encoder/x86/mc_average.h"

namespace PikeCommon {

void PixelAvg2W16Cache64_ssse3(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1,
                               intptr_t src_stride, const uint8_t* src2, int32_t height) {
  assert(height >= 1);
  for (; height > 0; --height) {
    const __m128i a = _mm_lddqu_si128(reinterpret_cast<const __m128i*>(src1));
    const __m128i b = _mm_lddqu_si128(reinterpret_cast<const __m128i*>(src2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_avg_epu8(a, b));
    dst += dst_stride;
    src1 += src_stride;
    src2 += src_stride;
  }
}

}  // namespace PikeCommon
