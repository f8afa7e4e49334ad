// AVX2 4x4 transforms. The single-block members run the 128-bit body with VEX encoding; the
// four-block forward transform holds row y of all four blocks of the 8x8 area in one register
// (two blocks per 128-bit lane), the four-block inverse two horizontally adjacent blocks in one
// register, one per lane; both run the same passes on all blocks at once.
#include <immintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/transform.h"

#include "codec/h264/encoder/x86/vec16_ops256.inc"
#include "codec/h264/encoder/x86/transform_ops128.inc"

namespace PikeCommon {
namespace {

// The low halves of both lanes as one row of eight 16-bit values.
inline __m128i JoinLanes(__m256i v) {
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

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

void IdctAddPair(uint8_t* dst, intptr_t ds, const uint8_t* pred, intptr_t ps,
                 const int16_t* coefs) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefs));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefs + 16));
  const __m256i rows01 = _mm256_permute2x128_si256(first, second, 0x20);
  const __m256i rows23 = _mm256_permute2x128_si256(first, second, 0x31);
  __m256i r[4] = {rows01, _mm256_unpackhi_epi64(rows01, rows01), rows23,
                  _mm256_unpackhi_epi64(rows23, rows23)};
  Inverse4x4(r, _mm256_set1_epi16(32));
  const __m128i zero = _mm_setzero_si128();
  __m128i p[4];
  for (int y = 0; y < 4; ++y) {
    p[y] =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + y * ps)), zero);
  }
  for (int y = 0; y < 4; ++y) {
    const __m128i sum = _mm_adds_epi16(p[y], JoinLanes(r[y]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds), _mm_packus_epi16(sum, sum));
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
  const intptr_t ds = dst_stride, ps = pred_stride;
  IdctAddPair(dst, ds, pred, ps, coefs);
  IdctAddPair(dst + 4 * ds, ds, pred + 4 * ps, ps, coefs + 32);
}

}  // namespace PikeCommon
