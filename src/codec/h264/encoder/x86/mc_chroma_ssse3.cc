// SSSE3 chroma interpolation: each row interleaved with itself shifted by one byte, so the
// pairs (s[x], s[x+1]) meet the weight pairs (w0, w1) and (w2, w3) in one multiply-add of
// unsigned samples by signed byte weights (at most 64, in range).
#include <tmmintrin.h>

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

void McChromaW8_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      const uint8_t* weights, int32_t height) {
  assert(height >= 1);
  const __m128i top_weights = _mm_set1_epi16(static_cast<int16_t>(weights[0] | weights[1] << 8));
  const __m128i bottom_weights = _mm_set1_epi16(static_cast<int16_t>(weights[2] | weights[3] << 8));
  const __m128i round = _mm_set1_epi16(32);
  __m128i top = _mm_maddubs_epi16(LoadPairs(src), top_weights);
  for (; height > 0; --height) {
    src += src_stride;
    const __m128i pairs = LoadPairs(src);
    const __m128i sum =
        _mm_add_epi16(_mm_add_epi16(top, _mm_maddubs_epi16(pairs, bottom_weights)), round);
    const __m128i out = _mm_srli_epi16(sum, 6);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(out, out));
    top = _mm_maddubs_epi16(pairs, top_weights);
    dst += dst_stride;
  }
}

}  // namespace PikeCommon
