// The AVX2 20-column two-plane average: two rows per 32-byte register (16 columns of each),
// the last 4 columns of each row apart. It writes exactly 20 columns, so the destination needs
// no room past the block.
#include <immintrin.h>

#include <cassert>
#include <cstring>

#include "codec/h264/encoder/x86/mc_average.h"

namespace PikeCommon {
namespace {

inline __m256i LoadTwoRows(const uint8_t* p, intptr_t stride) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + stride),
                             reinterpret_cast<const __m128i*>(p));
}

inline void AverageTail(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  int32_t wa, wb;
  std::memcpy(&wa, a, 4);
  std::memcpy(&wb, b, 4);
  const int32_t v = _mm_cvtsi128_si32(_mm_avg_epu8(_mm_cvtsi32_si128(wa), _mm_cvtsi32_si128(wb)));
  std::memcpy(dst, &v, 4);
}

}  // namespace

void PixelAvg2W20_avx2(uint8_t* dst, intptr_t dst_stride, const uint8_t* src1, intptr_t src_stride,
                       const uint8_t* src2, int32_t height) {
  assert(height >= 1);
  for (; height >= 2; height -= 2) {
    const __m256i avg =
        _mm256_avg_epu8(LoadTwoRows(src1, src_stride), LoadTwoRows(src2, src_stride));
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(dst + dst_stride),
                         reinterpret_cast<__m128i*>(dst), avg);
    AverageTail(dst + 16, src1 + 16, src2 + 16);
    AverageTail(dst + dst_stride + 16, src1 + src_stride + 16, src2 + src_stride + 16);
    dst += 2 * dst_stride;
    src1 += 2 * src_stride;
    src2 += 2 * src_stride;
  }
  if (height > 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src1)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(src2))));
    AverageTail(dst + 16, src1 + 16, src2 + 16);
  }
}

}  // namespace PikeCommon
