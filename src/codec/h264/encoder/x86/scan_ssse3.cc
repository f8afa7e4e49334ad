// SSSE3 zigzag scans. The full scan: raster 7 and 8 change halves, then one byte shuffle per
// half; the AC scan: two shuffles per half, one from each raster half.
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

void ScanZigzag4x4Ac_ssse3(int16_t* levels, const int16_t* coefs) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + 8));
  // Zigzag positions 1..15, then a zero: raster 1, 4, 8, 5, 2, 3, 6, 9 | 12, 13, 10, 7, 11, 14, 15.
  // Each half takes its words from both raster halves; -1 bytes give zeros.
  const __m128i lo_from_lo = _mm_setr_epi8(2, 3, 8, 9, -1, -1, 10, 11, 4, 5, 6, 7, 12, 13, -1, -1);
  const __m128i lo_from_hi =
      _mm_setr_epi8(-1, -1, -1, -1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3);
  const __m128i hi_from_hi =
      _mm_setr_epi8(8, 9, 10, 11, 4, 5, -1, -1, 6, 7, 12, 13, 14, 15, -1, -1);
  const __m128i hi_from_lo =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(levels),
      _mm_or_si128(_mm_shuffle_epi8(lo, lo_from_lo), _mm_shuffle_epi8(hi, lo_from_hi)));
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(levels + 8),
      _mm_or_si128(_mm_shuffle_epi8(hi, hi_from_hi), _mm_shuffle_epi8(lo, hi_from_lo)));
}

}  // namespace PikeCommon
