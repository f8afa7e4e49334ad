// Chroma interpolation in 16-bit lanes: four widened neighbours times their broadcast weights
// (at most 64 x 255 in total, no overflow), + 32, >> 6.
#include <emmintrin.h>

#include <cassert>
#include <cstring>

#include "codec/h264/encoder/x86/mc_chroma.h"

namespace PikeCommon {
namespace {

// `count` + 1 bytes of a row widened: columns 0.. and 1.. (count 4 or 8).
template <int kCount>
inline void LoadPair(const uint8_t* p, __m128i* left, __m128i* right) {
  const __m128i zero = _mm_setzero_si128();
  // Exactly kCount + 1 bytes are touched, so a block may end at the last readable byte of the
  // source; a plain 16-byte load would run past it.
  if constexpr (kCount == 8) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_cvtsi32_si128(p[8]);
    // The shift moves p[1..7] to bytes 0..6 and leaves byte 7 zero, which p[8] then fills.
    const __m128i shifted = _mm_or_si128(_mm_srli_epi64(lo, 8), _mm_slli_si128(hi, 7));
    *left = _mm_unpacklo_epi8(lo, zero);
    *right = _mm_unpacklo_epi8(shifted, zero);
  } else {
    int32_t word;
    // The copy is used because p may have any alignment.
    std::memcpy(&word, p, 4);
    const __m128i lo = _mm_cvtsi32_si128(word);
    // Same scheme in a 32-bit lane: p[1..3] move down and p[4] lands in byte 3.
    const __m128i shifted =
        _mm_or_si128(_mm_srli_epi32(lo, 8), _mm_slli_si128(_mm_cvtsi32_si128(p[4]), 3));
    *left = _mm_unpacklo_epi8(lo, zero);
    *right = _mm_unpacklo_epi8(shifted, zero);
  }
}

// Weights are ordered top left, top right, bottom left, bottom right. Reads height + 1 rows of
// kCount + 1 samples and writes height rows of kCount.
template <int kCount>
void Chroma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
            const uint8_t* weights, int32_t height) {
  assert(height >= 1);
  const __m128i w0 = _mm_set1_epi16(weights[0]);
  const __m128i w1 = _mm_set1_epi16(weights[1]);
  const __m128i w2 = _mm_set1_epi16(weights[2]);
  const __m128i w3 = _mm_set1_epi16(weights[3]);
  const __m128i round = _mm_set1_epi16(32);
  __m128i top_left, top_right;
  LoadPair<kCount>(src, &top_left, &top_right);
  // Priming with row 0 lets the loop load a single new row per output row.
  __m128i top = _mm_add_epi16(_mm_mullo_epi16(top_left, w0), _mm_mullo_epi16(top_right, w1));
  for (; height > 0; --height) {
    src += src_stride;
    __m128i left, right;
    LoadPair<kCount>(src, &left, &right);
    const __m128i bottom_top = _mm_add_epi16(_mm_mullo_epi16(left, w0), _mm_mullo_epi16(right, w1));
    const __m128i bottom = _mm_add_epi16(_mm_mullo_epi16(left, w2), _mm_mullo_epi16(right, w3));
    // The largest sum is 64 x 255 + 32 = 16352, and 16352 >> 6 = 255, so the pack below narrows
    // without clipping.
    const __m128i sum = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(top, bottom), round), 6);
    const __m128i packed = _mm_packus_epi16(sum, sum);
    if constexpr (kCount == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), packed);
    } else {
      // Only four bytes may be stored, as the columns to the right belong to the caller.
      const int32_t word = _mm_cvtsi128_si32(packed);
      std::memcpy(dst, &word, 4);
    }
    top = bottom_top;  // the lower row's top-weighted products serve the next row
    dst += dst_stride;
  }
}

}  // namespace

void McChromaW4_mmx(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    const uint8_t* weights, int32_t height) {
  Chroma<4>(src, src_stride, dst, dst_stride, weights, height);
}
void McChromaW8_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     const uint8_t* weights, int32_t height) {
  Chroma<8>(src, src_stride, dst, dst_stride, weights, height);
}

}  // namespace PikeCommon
