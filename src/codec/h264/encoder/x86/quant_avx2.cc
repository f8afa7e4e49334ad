// AVX2 4x4 quantisation: one 256-bit register holds a whole block, the eight-entry rows are
// broadcast to both halves. Signs are restored by a sign copy from the coefficient OR 0x7FFF, so
// that zero keeps a positive sign; block maxima come from a horizontal minimum of the magnitudes
// XOR 0x7FFF.
#include <immintrin.h>

#include "codec/h264/encoder/x86/quant.h"

namespace PikeCommon {
namespace {

inline __m256i LoadRow(const int16_t* row) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

// Quantises one block in place; returns the magnitudes.
inline __m256i QuantBlock(int16_t* coefs, __m256i rounding, __m256i mf) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefs));
  const __m256i q = _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(x), rounding), mf);
  const __m256i sign_source = _mm256_or_si256(x, _mm256_set1_epi16(0x7FFF));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs), _mm256_sign_epi16(q, sign_source));
  return q;
}

inline int16_t BlockMax(__m256i magnitudes) {
  const __m128i m =
      _mm_max_epu16(_mm256_castsi256_si128(magnitudes), _mm256_extracti128_si256(magnitudes, 1));
  const __m128i flipped = _mm_xor_si128(m, _mm_set1_epi16(0x7FFF));
  return static_cast<int16_t>(0x7FFF ^ _mm_cvtsi128_si32(_mm_minpos_epu16(flipped)));
}

}  // namespace

void QuantBlock4x4_avx2(int16_t* coefs, const int16_t* rounding, const int16_t* mf) {
  QuantBlock(coefs, LoadRow(rounding), LoadRow(mf));
}

void QuantDcBlock4x4_avx2(int16_t* coefs, int16_t rounding, int16_t mf) {
  QuantBlock(coefs, _mm256_set1_epi16(rounding), _mm256_set1_epi16(mf));
}

void QuantFourBlocks4x4_avx2(int16_t* coefs, const int16_t* rounding, const int16_t* mf) {
  const __m256i f = LoadRow(rounding), m = LoadRow(mf);
  for (int k = 0; k < 4; ++k) QuantBlock(coefs + 16 * k, f, m);
}

void QuantFourBlocks4x4Max_avx2(int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                                int16_t* max) {
  const __m256i f = LoadRow(rounding), m = LoadRow(mf);
  for (int k = 0; k < 4; ++k) max[k] = BlockMax(QuantBlock(coefs + 16 * k, f, m));
}

uint32_t QuantFourBlocks4x4AcScan_avx2(int16_t* coefs, int16_t* levels, const int16_t* rounding,
                                       const int16_t* mf) {
  const __m256i f = LoadRow(rounding), m = LoadRow(mf);
  // Zigzag positions 1..15, then a zero: each output half takes words from both raster halves.
  const __m128i lo_from_lo = _mm_setr_epi8(2, 3, 8, 9, -1, -1, 10, 11, 4, 5, 6, 7, 12, 13, -1, -1);
  const __m128i lo_from_hi =
      _mm_setr_epi8(-1, -1, -1, -1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3);
  const __m128i hi_from_hi =
      _mm_setr_epi8(8, 9, 10, 11, 4, 5, -1, -1, 6, 7, 12, 13, 14, 15, -1, -1);
  const __m128i hi_from_lo =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  // One per non-zero AC level (raster 0, the DC, left out).
  const __m128i ac_ones = _mm_setr_epi8(0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  uint32_t counts = 0;
  for (int k = 0; k < 4; ++k) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefs + 16 * k));
    const __m256i magnitude = _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(x), f), m);
    const __m256i q = _mm256_sign_epi16(magnitude, _mm256_or_si256(x, _mm256_set1_epi16(0x7FFF)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs + 16 * k), q);
    const __m128i lo = _mm256_castsi256_si128(q);
    const __m128i hi = _mm256_extracti128_si256(q, 1);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(levels + 16 * k),
        _mm_or_si128(_mm_shuffle_epi8(lo, lo_from_lo), _mm_shuffle_epi8(hi, lo_from_hi)));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(levels + 16 * k + 8),
        _mm_or_si128(_mm_shuffle_epi8(hi, hi_from_hi), _mm_shuffle_epi8(lo, hi_from_lo)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i nonzero =
        _mm_andnot_si128(_mm_cmpeq_epi8(_mm_packs_epi16(lo, hi), zero), ac_ones);
    const __m128i sums = _mm_sad_epu8(nonzero, zero);
    const uint32_t count = static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm_add_epi64(sums, _mm_unpackhi_epi64(sums, sums))));
    counts |= count << (8 * k);
  }
  return counts;
}

bool AnyAcLevel16x16_avx2(const int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                          int16_t* levels) {
  const __m256i f = LoadRow(rounding);
  // A zero multiplier in the DC lane: its level never counts.
  const __m256i m = _mm256_and_si256(LoadRow(mf), _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1,
                                                                    -1, -1, -1, -1, -1, -1, -1, -1));
  __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefs + 16 * k));
    any = _mm256_or_si256(any, _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(x), f), m));
  }
  if (!_mm256_testz_si256(any, any)) return true;
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + 16 * k), _mm256_setzero_si256());
  }
  return false;
}

void LumaDcHadamard4x4_avx2(int16_t* dc, const int16_t* coefs) {
  // The DC matrix in picture position, 32-bit: rows 0 and 2 in one register, 1 and 3 in the
  // other (blocks in 8x8-quadrant order, 16 values apart).
  auto gather = [coefs](int b0, int b1, int b2, int b3, int b4, int b5, int b6, int b7) {
    __m128i v = _mm_cvtsi32_si128(static_cast<uint16_t>(coefs[16 * b0]));
    v = _mm_insert_epi16(v, coefs[16 * b1], 1);
    v = _mm_insert_epi16(v, coefs[16 * b2], 2);
    v = _mm_insert_epi16(v, coefs[16 * b3], 3);
    v = _mm_insert_epi16(v, coefs[16 * b4], 4);
    v = _mm_insert_epi16(v, coefs[16 * b5], 5);
    v = _mm_insert_epi16(v, coefs[16 * b6], 6);
    v = _mm_insert_epi16(v, coefs[16 * b7], 7);
    return _mm256_cvtepi16_epi32(v);
  };
  const __m256i rows02 = gather(0, 1, 4, 5, 8, 9, 12, 13);
  const __m256i rows13 = gather(2, 3, 6, 7, 10, 11, 14, 15);
  // Across the rows, in the portable order: s = r0 + r1 | r2 + r3, d = r0 - r1 | r2 - r3.
  const __m256i s = _mm256_add_epi32(rows02, rows13);
  const __m256i d = _mm256_sub_epi32(rows02, rows13);
  const __m256i low = _mm256_permute2x128_si256(s, d, 0x20);   // s0 | d0
  const __m256i high = _mm256_permute2x128_si256(s, d, 0x31);  // s1 | d1
  const __m256i rows03 = _mm256_add_epi32(low, high);          // output rows 0 | 3
  const __m256i rows12 = _mm256_sub_epi32(low, high);          // output rows 1 | 2
  // Along each row: from the pair sums a and differences b, (a0 + a2, a0 - a2, b0 - b2, b0 + b2)
  // as signed sums of (a0, a1, b0, b1) and (a2, a3, b2, b3), where a1 = a0, b1 = -b0 and so on.
  const __m256i first_signs = _mm256_setr_epi32(1, 1, 1, -1, 1, 1, 1, -1);
  const __m256i second_signs = _mm256_setr_epi32(1, -1, -1, -1, 1, -1, -1, -1);
  auto along = [&](__m256i v) {
    const __m256i swapped = _mm256_shuffle_epi32(v, 0xB1);
    const __m256i a = _mm256_add_epi32(v, swapped), b = _mm256_sub_epi32(v, swapped);
    const __m256i out = _mm256_add_epi32(
        _mm256_sign_epi32(_mm256_unpacklo_epi64(a, b), first_signs),
        _mm256_sign_epi32(_mm256_unpackhi_epi64(a, b), second_signs));
    return _mm256_srai_epi32(_mm256_add_epi32(out, _mm256_set1_epi32(1)), 1);
  };
  // Halved with rounding, saturated to 16 bits: rows 0, 1 | 3, 2, then in order.
  const __m256i packed = _mm256_packs_epi32(along(rows03), along(rows12));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dc), _mm256_permute4x64_epi64(packed, 0xB4));
}

}  // namespace PikeCommon
