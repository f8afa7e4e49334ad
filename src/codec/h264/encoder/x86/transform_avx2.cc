// AVX2 4x4 transforms. The single-block members run the 128-bit body with VEX encoding; the
// four-block members hold row y of all four blocks of the 8x8 area in one register (two blocks
// per 128-bit lane) and run the same passes on all four at once.
#include <immintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/transform.h"

#include "codec/h264/encoder/x86/vec16_ops256.inc"
#include "codec/h264/encoder/x86/transform_ops128.inc"

namespace PikeCommon {
namespace {

// Rows y and y + 4 of an 8-wide area widened to 16 bits: row y in lane 0, row y + 4 in lane 1.
inline __m256i LoadRowPair(const uint8_t* p, intptr_t stride, int y) {
  const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + y * stride));
  const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (y + 4) * stride));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(low, high));
}

// Transposes the four 4x4 blocks held in r: each 128-bit lane holds row y of two horizontally
// adjacent blocks (lane 0 blocks 0 and 1, lane 1 blocks 2 and 3).
inline void TransposeFour(__m256i r[4]) {
  const __m256i p = _mm256_unpacklo_epi16(r[0], r[1]), ph = _mm256_unpackhi_epi16(r[0], r[1]);
  const __m256i q = _mm256_unpacklo_epi16(r[2], r[3]), qh = _mm256_unpackhi_epi16(r[2], r[3]);
  const __m256i c01 = _mm256_unpacklo_epi32(p, q), c23 = _mm256_unpackhi_epi32(p, q);
  const __m256i d01 = _mm256_unpacklo_epi32(ph, qh), d23 = _mm256_unpackhi_epi32(ph, qh);
  r[0] = _mm256_unpacklo_epi64(c01, d01);
  r[1] = _mm256_unpackhi_epi64(c01, d01);
  r[2] = _mm256_unpacklo_epi64(c23, d23);
  r[3] = _mm256_unpackhi_epi64(c23, d23);
}

// The four 4x4 blocks of an 8x8 area (raster order) in the full width of four registers: the
// same passes as Forward4x4 on every block.
inline void DctFour(int16_t* coefs, const uint8_t* a, intptr_t as, const uint8_t* b,
                    intptr_t bs) {
  __m256i r[4];
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) r[y] = _mm256_sub_epi16(LoadRowPair(a, as, y), LoadRowPair(b, bs, y));
  TransposeFour(r);
  ForwardPass(r);
  TransposeFour(r);
  ForwardPass(r);
  // Rows 0-1 and 2-3 of the left blocks (0 and 2) and of the right ones (1 and 3).
  const __m256i left01 = _mm256_unpacklo_epi64(r[0], r[1]);
  const __m256i left23 = _mm256_unpacklo_epi64(r[2], r[3]);
  const __m256i right01 = _mm256_unpackhi_epi64(r[0], r[1]);
  const __m256i right23 = _mm256_unpackhi_epi64(r[2], r[3]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs),
                      _mm256_permute2x128_si256(left01, left23, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs + 16),
                      _mm256_permute2x128_si256(right01, right23, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs + 32),
                      _mm256_permute2x128_si256(left01, left23, 0x31));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs + 48),
                      _mm256_permute2x128_si256(right01, right23, 0x31));
}

// The inverse of the four blocks of an 8x8 area in the same layout as DctFour, added to the
// prediction; all eight prediction rows are read before any destination row is written (dst may
// be pred).
inline void IdctAddFour(uint8_t* dst, intptr_t ds, const uint8_t* pred, intptr_t ps,
                        const int16_t* coefs) {
  __m256i block[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    block[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefs + 16 * k));
  // Rows 0-1 (then 2-3) of the left blocks 0 and 2, and of the right blocks 1 and 3.
  const __m256i left01 = _mm256_permute2x128_si256(block[0], block[2], 0x20);
  const __m256i right01 = _mm256_permute2x128_si256(block[1], block[3], 0x20);
  const __m256i left23 = _mm256_permute2x128_si256(block[0], block[2], 0x31);
  const __m256i right23 = _mm256_permute2x128_si256(block[1], block[3], 0x31);
  __m256i r[4] = {_mm256_unpacklo_epi64(left01, right01), _mm256_unpackhi_epi64(left01, right01),
                  _mm256_unpacklo_epi64(left23, right23), _mm256_unpackhi_epi64(left23, right23)};
  TransposeFour(r);
  InversePass(r);
  TransposeFour(r);
  InversePass(r);
  const __m256i rounding = _mm256_set1_epi16(32);
  __m256i p[4];
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) p[y] = LoadRowPair(pred, ps, y);
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) {
    const __m256i residual = _mm256_srai_epi16(_mm256_add_epi16(r[y], rounding), 6);
    const __m256i sum = _mm256_adds_epi16(p[y], residual);
    const __m256i bytes = _mm256_packus_epi16(sum, sum);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (y + 4) * ds),
                     _mm256_extracti128_si256(bytes, 1));
  }
}

}  // namespace

void ResidualDct4x4_avx2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                         int32_t b_stride) {
  Dct4x4(coefs, a, a_stride, b, b_stride);
}

void ResidualDctFour4x4_avx2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                             int32_t b_stride) {
  DctFour(coefs, a, a_stride, b, b_stride);
}

void IdctResAddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                         const int16_t* coefs) {
  IdctAdd4x4(dst, dst_stride, pred, pred_stride, coefs);
}

void IdctFourResAddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* coefs) {
  IdctAddFour(dst, dst_stride, pred, pred_stride, coefs);
}

}  // namespace PikeCommon
