// SSE2 4x4 quantisation, dequantisation and luma DC transforms. Magnitudes and signs by compare,
// XOR and subtract; the quantised magnitude is the high half of an unsigned 16 x 16 product.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/quant.h"

namespace PikeCommon {
namespace {

inline __m128i Load(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Quantises eight coefficients in place; returns their quantised magnitudes.
inline __m128i Quant8(int16_t* coefs, __m128i rounding, __m128i mf) {
  const __m128i x = Load(coefs);
  const __m128i sign = _mm_srai_epi16(x, 15);
  const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
  const __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(magnitude, rounding), mf);
  Store(coefs, _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
  return q;
}

inline __m128i Quant16(int16_t* coefs, __m128i rounding, __m128i mf) {
  return _mm_max_epi16(Quant8(coefs, rounding, mf), Quant8(coefs + 8, rounding, mf));
}

// Every magnitude is below 32768 (the multiplier is), so a signed maximum serves.
inline int16_t HorizontalMax(__m128i v) {
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0xB1));
  v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, 0xB1));
  return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

inline __m128i Dequant8(__m128i x, __m128i dq) { return _mm_mullo_epi16(x, dq); }

// Butterflies of the 4x4 Hadamard across four vectors (rows), in the portable order.
template <typename Add, typename Sub, typename Vec>
inline void HadamardAcross(Vec r[4], Add add, Sub sub) {
  const Vec s0 = add(r[0], r[1]), s1 = add(r[2], r[3]);
  const Vec d0 = sub(r[0], r[1]), d1 = sub(r[2], r[3]);
  r[0] = add(s0, s1);
  r[1] = sub(s0, s1);
  r[2] = sub(d0, d1);
  r[3] = add(d0, d1);
}

// Transposes a 4x4 matrix of 32-bit values.
inline void Transpose32(__m128i r[4]) {
  const __m128i a = _mm_unpacklo_epi32(r[0], r[1]), b = _mm_unpacklo_epi32(r[2], r[3]);
  const __m128i c = _mm_unpackhi_epi32(r[0], r[1]), d = _mm_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm_unpacklo_epi64(a, b);
  r[1] = _mm_unpackhi_epi64(a, b);
  r[2] = _mm_unpacklo_epi64(c, d);
  r[3] = _mm_unpackhi_epi64(c, d);
}

}  // namespace

void QuantBlock4x4_sse2(int16_t* coefs, const int16_t* rounding, const int16_t* mf) {
  Quant16(coefs, Load(rounding), Load(mf));
}

void QuantDcBlock4x4_sse2(int16_t* coefs, int16_t rounding, int16_t mf) {
  Quant16(coefs, _mm_set1_epi16(rounding), _mm_set1_epi16(mf));
}

void QuantFourBlocks4x4_sse2(int16_t* coefs, const int16_t* rounding, const int16_t* mf) {
  const __m128i f = Load(rounding), m = Load(mf);
  for (int k = 0; k < 4; ++k) Quant16(coefs + 16 * k, f, m);
}

void QuantFourBlocks4x4Max_sse2(int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                                int16_t* max) {
  const __m128i f = Load(rounding), m = Load(mf);
  for (int k = 0; k < 4; ++k) max[k] = HorizontalMax(Quant16(coefs + 16 * k, f, m));
}

void LumaDcHadamard4x4_sse2(int16_t* dc, const int16_t* coefs) {
  // Row y of the DC matrix in picture position: blocks kBlockAt[4y .. 4y + 3].
  static constexpr uint8_t kBlockAt[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  __m128i r[4];
  for (int y = 0; y < 4; ++y) {
    const uint8_t* b = kBlockAt + 4 * y;
    r[y] = _mm_setr_epi32(coefs[16 * b[0]], coefs[16 * b[1]], coefs[16 * b[2]], coefs[16 * b[3]]);
  }
  auto add = [](__m128i a, __m128i b) { return _mm_add_epi32(a, b); };
  auto sub = [](__m128i a, __m128i b) { return _mm_sub_epi32(a, b); };
  HadamardAcross(r, add, sub);
  Transpose32(r);
  HadamardAcross(r, add, sub);
  Transpose32(r);
  const __m128i one = _mm_set1_epi32(1);
  for (int y = 0; y < 4; y += 2) {
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(r[y], one), 1);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(r[y + 1], one), 1);
    Store(dc + 4 * y, _mm_packs_epi32(lo, hi));
  }
}

void DequantBlock4x4_sse2(int16_t* coefs, const int16_t* dq) {
  const __m128i factors = Load(dq);
  Store(coefs, Dequant8(Load(coefs), factors));
  Store(coefs + 8, Dequant8(Load(coefs + 8), factors));
}

void DequantFourBlocks4x4_sse2(int16_t* coefs, const int16_t* dq) {
  const __m128i factors = Load(dq);
  for (int i = 0; i < 64; i += 8) Store(coefs + i, Dequant8(Load(coefs + i), factors));
}

void DequantLumaDcHadamard_sse2(int16_t* dc, int32_t scale) {
  const __m128i factor = _mm_set1_epi16(static_cast<int16_t>(scale));
  const __m128i r01 = Dequant8(Load(dc), factor), r23 = Dequant8(Load(dc + 8), factor);
  // Rows in the low halves; the Hadamard across rows, a transpose, across rows again.
  __m128i r[4] = {r01, _mm_unpackhi_epi64(r01, r01), r23, _mm_unpackhi_epi64(r23, r23)};
  auto add = [](__m128i a, __m128i b) { return _mm_add_epi16(a, b); };
  auto sub = [](__m128i a, __m128i b) { return _mm_sub_epi16(a, b); };
  for (int pass = 0; pass < 2; ++pass) {
    HadamardAcross(r, add, sub);
    const __m128i p = _mm_unpacklo_epi16(r[0], r[1]), q = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i c01 = _mm_unpacklo_epi32(p, q), c23 = _mm_unpackhi_epi32(p, q);
    r[0] = c01;
    r[1] = _mm_unpackhi_epi64(c01, c01);
    r[2] = c23;
    r[3] = _mm_unpackhi_epi64(c23, c23);
  }
  Store(dc, _mm_unpacklo_epi64(r[0], r[1]));
  Store(dc + 8, _mm_unpacklo_epi64(r[2], r[3]));
}

}  // namespace PikeCommon
