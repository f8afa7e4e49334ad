// MMX-level chroma DC transform and quantisation (SSE2 instructions on 8-byte halves): the four
// DCs in one half register, the 2x2 Hadamard in 16-bit sums, quantised as the 4x4 members do.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/quant.h"

namespace PikeCommon {
namespace {

// h0..h3 = (d0+d1+d2+d3, d0-d1+d2-d3, d0+d1-d2-d3, d0-d1-d2+d3), quantised; lanes 0..3.
__m128i HadamardQuant(const int16_t* coefs, int16_t rounding, int16_t mf) {
  const __m128i d = _mm_setr_epi16(coefs[0], coefs[16], coefs[32], coefs[48], 0, 0, 0, 0);
  // p = (d0 + d1, d0 - d1, d2 + d3, d2 - d3), then h = (p0 + p2, p1 + p3, p0 - p2, p1 - p3).
  const __m128i p = _mm_add_epi16(
      _mm_shufflelo_epi16(d, 0xA0),
      _mm_mullo_epi16(_mm_shufflelo_epi16(d, 0xF5), _mm_setr_epi16(1, -1, 1, -1, 0, 0, 0, 0)));
  const __m128i h = _mm_add_epi16(
      _mm_shufflelo_epi16(p, 0x44),
      _mm_mullo_epi16(_mm_shufflelo_epi16(p, 0xEE), _mm_setr_epi16(1, 1, -1, -1, 0, 0, 0, 0)));
  const __m128i sign = _mm_srai_epi16(h, 15);
  const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(h, sign), sign);
  const __m128i q =
      _mm_mulhi_epu16(_mm_adds_epu16(magnitude, _mm_set1_epi16(rounding)), _mm_set1_epi16(mf));
  return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
}

// Non-zero levels among lanes 0..3. One mask bit per lane and a table: this file is built
// without POPCNT, where __builtin_popcount becomes a library call.
int32_t NonZeroCount4(__m128i levels) {
  static constexpr uint8_t kNonZero[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};
  const __m128i zero = _mm_cmpeq_epi16(levels, _mm_setzero_si128());
  return kNonZero[_mm_movemask_epi8(_mm_packs_epi16(zero, zero)) & 0x0F];
}

}  // namespace

int32_t ChromaDcHadamardQuant_mmx(int16_t* coefs, int16_t rounding, int16_t mf, int16_t* levels,
                                  int16_t* copy) {
  const __m128i q = HadamardQuant(coefs, rounding, mf);
  for (int k = 0; k < 4; ++k) coefs[16 * k] = 0;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(levels), q);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(copy), q);
  return NonZeroCount4(q);
}

int32_t ChromaDcHadamardQuantTest_mmx(int16_t* coefs, int16_t rounding, int16_t mf) {
  return NonZeroCount4(HadamardQuant(coefs, rounding, mf));
}

}  // namespace PikeCommon
