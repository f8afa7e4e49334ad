// SSSE3 zigzag scan: raster 7 and 8 change halves, then one byte shuffle per half.
#include <tmmintrin.h>

#include "codec/h264/encoder/x86/scan.h"

namespace PikeCommon {

void ScanZigzag4x4_ssse3(int16_t* levels, const int16_t* coefs) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + 8));
  // lo': raster 0..6, 8; hi': raster 7, 9..15.
  const __m128i lo_swapped = _mm_insert_epi16(lo, _mm_extract_epi16(hi, 0), 7);
  const __m128i hi_swapped = _mm_insert_epi16(hi, _mm_extract_epi16(lo, 7), 0);
  // Words of lo': 0, 1, 4, 7 (raster 8), 5, 2, 3, 6; of hi': 1, 4, 5, 2, 0 (raster 7), 3, 6, 7.
  const __m128i lo_order = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 14, 15, 10, 11, 4, 5, 6, 7, 12, 13);
  const __m128i hi_order = _mm_setr_epi8(2, 3, 8, 9, 10, 11, 4, 5, 0, 1, 6, 7, 12, 13, 14, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(levels), _mm_shuffle_epi8(lo_swapped, lo_order));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + 8), _mm_shuffle_epi8(hi_swapped, hi_order));
}

}  // namespace PikeCommon
