// AVX2 intra 16x16 reconstruction without AC: each 4x4 block's prediction plus its rounded DC,
// a row of sixteen samples per register in 16-bit lanes.
#include <immintrin.h>

#include "codec/h264/encoder/x86/transform.h"

namespace PikeCommon {
namespace {

// Rows y and y + 1 of the prediction plus `add`, clipped to 0..255, into the destination.
inline void TwoRows(uint8_t* dst, intptr_t ds, const uint8_t* pred, intptr_t ps, __m256i add) {
  const __m256i a = _mm256_add_epi16(
      _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pred))), add);
  const __m256i b = _mm256_add_epi16(
      _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + ps))), add);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + ds), _mm256_extracti128_si256(packed, 1));
}

// The four rows of block row `kRow`: its four DCs spread over the sixteen lanes.
template <int kRow>
inline void BlockRow(uint8_t* dst, intptr_t ds, const uint8_t* pred, intptr_t ps, __m256i dcs) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4,
                                          5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7);
  const __m256i add = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(dcs, kRow * 0x55), spread);
  dst += 4 * kRow * ds;
  pred += 4 * kRow * ps;
  TwoRows(dst, ds, pred, ps, add);
  TwoRows(dst + 2 * ds, ds, pred + 2 * ps, ps, add);
}

}  // namespace

void IdctDc16x16AddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* dc) {
  const intptr_t ds = dst_stride, ps = pred_stride;
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dc));
  // (dc + 32) >> 6 within 16 bits: the quotient by 64 plus the carry of the remainder plus 32.
  const __m256i dcs = _mm256_add_epi16(
      _mm256_srai_epi16(x, 6),
      _mm256_srli_epi16(
          _mm256_add_epi16(_mm256_and_si256(x, _mm256_set1_epi16(63)), _mm256_set1_epi16(32)), 6));
  BlockRow<0>(dst, ds, pred, ps, dcs);
  BlockRow<1>(dst, ds, pred, ps, dcs);
  BlockRow<2>(dst, ds, pred, ps, dcs);
  BlockRow<3>(dst, ds, pred, ps, dcs);
}

}  // namespace PikeCommon
