// AVX2 8x8 quantisation and dequantisation: sixteen coefficients per register.
#include <immintrin.h>

#include "codec/h264/encoder/x86/quant8x8.h"
#include "codec/h264/encoder/x86/quant8x8_flat.h"

namespace PikeCommon {
namespace {

using quant8x8::DivideBy6;

inline __m256i Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void Store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// Sixteen 32-bit scales narrowed with signed saturation, in order (the pack works per lane).
inline __m256i NarrowScales(const int32_t* row) {
  // The pack yields scales 0-3, 8-11, 4-7, 12-15; 0xD8 swaps the two middle quadwords.
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(Load(row), Load(row + 8)), 0xD8);
}

void DequantTable(int16_t* coefs, const int32_t (*scales)[64], int32_t qp) {
  const int32_t q = DivideBy6(qp);
  const int32_t* row = scales[qp - 6 * q];
  for (int i = 0; i < 64; i += 16) {
    const __m256i x = Load(coefs + i);
    const __m256i m = NarrowScales(row + i);
    if (q >= 6) {
      // Only the low 16 bits are kept, so a product that is too large wraps here, while the path
      // below saturates.
      Store(coefs + i, _mm256_sll_epi16(_mm256_mullo_epi16(x, m), _mm_cvtsi32_si128(q - 6)));
      continue;
    }
    // 32-bit products of values 0-3 and 8-11, then 4-7 and 12-15; the pack restores the order.
    const __m256i lo = _mm256_mullo_epi16(x, m), hi = _mm256_mulhi_epi16(x, m);
    const __m128i shift = _mm_cvtsi32_si128(6 - q);
    // Half of the divisor 2^(6 - q), so that the arithmetic shift rounds to nearest: with q = 1 a
    // product of 120 gives (120 + 16) >> 5 = 4, where the bare shift gives 3. It needs q <= 5,
    // which the branch above ensures.
    const __m256i half = _mm256_set1_epi32(1 << (5 - q));
    const __m256i p0 =
        _mm256_sra_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), half), shift);
    const __m256i p1 =
        _mm256_sra_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), half), shift);
    Store(coefs + i, _mm256_packs_epi32(p0, p1));
  }
}

}  // namespace

int32_t QuantBias8x8_avx2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias) {
  __m256i any = _mm256_setzero_si256();
  for (int i = 0; i < 64; i += 16) {
    const __m256i x = Load(coefs + i);
    const __m256i q =
        _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(x), Load(bias + i)), Load(mf + i));
    // Negates q where x is negative and clears it where x is 0, so a zero coefficient stays 0
    // whatever its bias. For x = -32768, m = 65535, b = 0, q is 32767 and the level -32767.
    const __m256i level = _mm256_sign_epi16(q, x);
    Store(coefs + i, level);
    any = _mm256_or_si256(any, level);
  }
  const int32_t result = !_mm256_testz_si256(any, any);
  return result;
}

void Dequant8x8_avx2(int16_t* coefs, const int32_t (*scales)[64], int32_t qp) {
  DequantTable(coefs, scales, qp);
}

void Dequant8x8Flat_avx2(int16_t* coefs, const int32_t (*scales)[64], int32_t qp) {
  if (qp < 12) {
    DequantTable(coefs, scales, qp);
  } else {
    const int32_t q = DivideBy6(qp - 12);
    // qp 35 gives q = 3 and row 5, whose first factor becomes 36 << 3 = 288.
    const int16_t* flat = quant8x8::kFlat.row[qp - 12 - 6 * q];
    const __m128i shift = _mm_cvtsi32_si128(q);
    for (int i = 0; i < 64; i += 16) {
      // The row holds 32 entries for 64 positions: i = 48 reads entries 16-31 again.
      const __m256i factor = _mm256_sll_epi16(Load(flat + (i & 31)), shift);
      Store(coefs + i, _mm256_mullo_epi16(Load(coefs + i), factor));
    }
  }
}

}  // namespace PikeCommon
