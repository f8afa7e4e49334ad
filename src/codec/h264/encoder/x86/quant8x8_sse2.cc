// SSE2 8x8 quantisation and dequantisation: eight coefficients per register, no data-dependent
// branch (the dequantisers choose their path once per call from qp).
#include <emmintrin.h>

#include "codec/h264/encoder/x86/quant8x8.h"
#include "codec/h264/encoder/x86/quant8x8_flat.h"

namespace PikeCommon {
namespace {

using quant8x8::DivideBy6;

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

}  // namespace

int32_t QuantBias8x8_sse2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
  __m128i any = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = Load(coefs + i);
    const __m128i sign = _mm_srai_epi16(x, 15);
    // sign is 0 or -1, so XOR and subtract negate just the negative lanes; -32768 stays 0x8000,
    // which the unsigned steps below read as 32768.
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
    const __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(magnitude, Load(bias + i)), Load(mf + i));
    // A zero x has sign 0 and keeps (b * m) >> 16, so it quantises to 0 only while b * m is below
    // 65536.
    const __m128i level = _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
    Store(coefs + i, level);
    any = _mm_or_si128(any, level);
  }
  // ORed levels cannot cancel, so all 16 bytes equal zero only when the whole block does.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

void Dequant8x8_sse2(int16_t* coefs, const int32_t (*scales)[64], int32_t qp) {
  const int32_t q = DivideBy6(qp);
  const int32_t* row = scales[qp - 6 * q];
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = Load(coefs + i);
    // Scales narrowed with signed saturation (equal to their low 16 bits in 0..32767).
    const __m128i m = _mm_packs_epi32(Load(row + i), Load(row + i + 4));
    if (q >= 6) {
      Store(coefs + i, _mm_sll_epi16(_mm_mullo_epi16(x, m), _mm_cvtsi32_si128(q - 6)));
      continue;
    }
    // The halves interleave into full 32-bit products, so rounding comes before the cut to 16
    // bits, where the pack saturates.
    const __m128i lo = _mm_mullo_epi16(x, m), hi = _mm_mulhi_epi16(x, m);
    const __m128i shift = _mm_cvtsi32_si128(6 - q);
    const __m128i half = _mm_set1_epi32(1 << (5 - q));
    const __m128i p0 = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), half), shift);
    const __m128i p1 = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), half), shift);
    Store(coefs + i, _mm_packs_epi32(p0, p1));
  }
}

void Dequant8x8Flat_sse2(int16_t* coefs, const int32_t (*scales)[64], int32_t qp) {
  // Below 12 the flat scale would need a rounded right shift, which the table path does; from 12
  // on scales is not read.
  if (qp < 12) return Dequant8x8_sse2(coefs, scales, qp);
  const int32_t q = DivideBy6(qp - 12);
  const int16_t* flat = quant8x8::kFlat.row[qp - 12 - 6 * q];
  const __m128i shift = _mm_cvtsi32_si128(q);
  for (int i = 0; i < 64; i += 8) {
    // The shift is at most 6, at qp 51, where the largest factor is 45 << 6 = 2880.
    const __m128i factor = _mm_sll_epi16(Load(flat + (i & 31)), shift);
    Store(coefs + i, _mm_mullo_epi16(Load(coefs + i), factor));
  }
}

}  // namespace PikeCommon
