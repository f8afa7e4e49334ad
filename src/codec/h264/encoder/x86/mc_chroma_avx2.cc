// AVX2 chroma interpolation of 8-column blocks, two output rows per step: the pairs
// (s[x], s[x+1]) of rows y and y + 1 in the two lanes meet the top weights, those of rows y + 1
// and y + 2 the bottom ones, so one multiply-add per weight pair serves both rows.
#include <immintrin.h>

#include <cassert>

#include "codec/h264/encoder/x86/mc_chroma.h"

namespace PikeCommon {
namespace {

// Pairs (s[x], s[x+1]) for x = 0..7 of a row of 9 bytes: two overlapping 8-byte loads.
inline __m128i LoadPairs(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 1)));
}

}  // namespace

void McChromaW8_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     const uint8_t* weights, int32_t height) {
  assert(height >= 1);
  const __m256i top_weights = _mm256_set1_epi16(static_cast<int16_t>(weights[0] | weights[1] << 8));
  const __m256i bottom_weights =
      _mm256_set1_epi16(static_cast<int16_t>(weights[2] | weights[3] << 8));
  const __m256i round = _mm256_set1_epi16(32);
  __m128i row0 = LoadPairs(src);
  for (; height >= 2; height -= 2) {
    const __m128i row1 = LoadPairs(src + src_stride);
    const __m128i row2 = LoadPairs(src + 2 * src_stride);
    const __m256i upper = _mm256_inserti128_si256(_mm256_castsi128_si256(row0), row1, 1);
    const __m256i lower = _mm256_inserti128_si256(_mm256_castsi128_si256(row1), row2, 1);
    const __m256i sum =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(upper, top_weights),
                                          _mm256_maddubs_epi16(lower, bottom_weights)),
                         round);
    const __m256i out = _mm256_srli_epi16(sum, 6);
    const __m256i packed = _mm256_packus_epi16(out, out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + dst_stride),
                     _mm256_extracti128_si256(packed, 1));
    row0 = row2;
    src += 2 * src_stride;
    dst += 2 * dst_stride;
  }
  if (height == 1) {
    const __m128i sum = _mm_add_epi16(
        _mm_add_epi16(
            _mm_maddubs_epi16(row0, _mm256_castsi256_si128(top_weights)),
            _mm_maddubs_epi16(LoadPairs(src + src_stride), _mm256_castsi256_si128(bottom_weights))),
        _mm256_castsi256_si128(round));
    const __m128i out = _mm_srli_epi16(sum, 6);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(out, out));
  }
}

}  // namespace PikeCommon
