// AVX2 4x4 transforms. The single-block members run the 128-bit body with VEX encoding; the
// four-block members hold two horizontally adjacent blocks in one 256-bit register, one per
// 128-bit lane, and run the same passes on both at once.
#include <immintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/transform.h"

#include "codec/h264/encoder/x86/vec16_ops256.inc"
#include "codec/h264/encoder/x86/transform_ops128.inc"

namespace PikeCommon {
namespace {

// Eight samples of a row widened to 16 bits: samples 0..3 in lane 0, 4..7 in lane 1.
inline __m256i LoadPixelPair(const uint8_t* p) {
  const __m128i wide =
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  return _mm256_set_m128i(_mm_srli_si128(wide, 8), wide);
}

// The low halves of both lanes as one row of eight 16-bit values.
inline __m128i JoinLanes(__m256i v) {
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Blocks 2 half and 2 half + 1 of an 8x8 area (half 0: the top pair, 1: the bottom pair).
void DctPair(int16_t* coefs, const uint8_t* a, intptr_t as, const uint8_t* b, intptr_t bs) {
  __m256i r[4];
  for (int y = 0; y < 4; ++y)
    r[y] = _mm256_sub_epi16(LoadPixelPair(a + y * as), LoadPixelPair(b + y * bs));
  Forward4x4(r);
  const __m256i rows01 = _mm256_unpacklo_epi64(r[0], r[1]);
  const __m256i rows23 = _mm256_unpacklo_epi64(r[2], r[3]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs),
                      _mm256_permute2x128_si256(rows01, rows23, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs + 16),
                      _mm256_permute2x128_si256(rows01, rows23, 0x31));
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
  const intptr_t as = a_stride, bs = b_stride;
  DctPair(coefs, a, as, b, bs);
  DctPair(coefs + 32, a + 4 * as, as, b + 4 * bs, bs);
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
