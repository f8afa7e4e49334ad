// SSE2 (and MMX-level) 4x4 transforms: one block per register, in the low halves. The MMX-level
// members are the same computation on 8-byte halves.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/transform.h"
#include "codec/h264/encoder/x86/transform_ops128.inc"

namespace PikeCommon {
namespace {

// The blocks of an 8x8 area in coefficient order.
inline intptr_t QuarterOffset(int k, intptr_t stride) {
  // Bit 0 of k picks the left or right column and bit 1 the upper or lower row, so k = 3 with
  // stride 16 gives 4 + 4 * 16 = 68, the sample at x = 4, y = 4.
  return (k & 1) * 4 + (k >> 1) * 4 * stride;
}

}  // namespace

void ResidualDct4x4_mmx(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                        int32_t b_stride) {
  Dct4x4(coefs, a, a_stride, b, b_stride);
}

void ResidualDct4x4_sse2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                         int32_t b_stride) {
  Dct4x4(coefs, a, a_stride, b, b_stride);
}

void ResidualDctFour4x4_sse2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                             int32_t b_stride) {
  // Coefficients are packed by block, not by row of the area: block k fills coefs[16k..16k+15],
  // the layout IdctFourResAddPred_sse2 reads back.
  for (int k = 0; k < 4; ++k) {
    Dct4x4(coefs + 16 * k, a + QuarterOffset(k, a_stride), a_stride, b + QuarterOffset(k, b_stride),
           b_stride);
  }
}

void ResidualDct16x16_sse2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                           int32_t b_stride) {
  // Doubling QuarterOffset turns its 4-sample steps into 8-sample ones and so gives the quadrant
  // origins. The order is quadrant first, then block within it: coefs[80] (q = 1, k = 1) starts
  // the block at x = 12, y = 0.
  for (int q = 0; q < 4; ++q) {
    ResidualDctFour4x4_sse2(coefs + 64 * q, a + 2 * QuarterOffset(q, a_stride), a_stride,
                            b + 2 * QuarterOffset(q, b_stride), b_stride);
  }
}

void IdctResAddPred_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                        const int16_t* coefs) {
  IdctAdd4x4(dst, dst_stride, pred, pred_stride, coefs);
}

void IdctResAddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                         const int16_t* coefs) {
  IdctAdd4x4(dst, dst_stride, pred, pred_stride, coefs);
}

void IdctFourResAddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* coefs) {
  // Each block is finished before the next one reads its prediction. Working in place therefore
  // needs dst and pred to share both address and stride; a shifted overlap would hand
  // reconstructed samples to a later block.
  for (int k = 0; k < 4; ++k) {
    IdctAdd4x4(dst + QuarterOffset(k, dst_stride), dst_stride, pred + QuarterOffset(k, pred_stride),
               pred_stride, coefs + 16 * k);
  }
}

void Idct16x16ResAddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* coefs) {
  for (int q = 0; q < 4; ++q) {
    IdctFourResAddPred_sse2(dst + 2 * QuarterOffset(q, dst_stride), dst_stride,
                            pred + 2 * QuarterOffset(q, pred_stride), pred_stride, coefs + 64 * q);
  }
}

// Two rounded DC values per 8-sample half-row, added with signed saturation and packed with
// unsigned saturation: the clip to 0..255.
void IdctDc16x16AddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* dc) {
  const intptr_t ds = dst_stride, ps = pred_stride;
  const __m128i zero = _mm_setzero_si128();
  for (int by = 0; by < 4; ++by) {
    int16_t r[4];
    // The sum is formed in int, so a DC of 32767 gives 32799 >> 6 = 512 instead of wrapping. Here
    // dc follows the raster order of the 4x4 blocks, unlike the quadrant order of the 16x16
    // coefficients.
    for (int bx = 0; bx < 4; ++bx) r[bx] = static_cast<int16_t>((dc[4 * by + bx] + 32) >> 6);
    const __m128i left = _mm_setr_epi16(r[0], r[0], r[0], r[0], r[1], r[1], r[1], r[1]);
    const __m128i right = _mm_setr_epi16(r[2], r[2], r[2], r[2], r[3], r[3], r[3], r[3]);
    for (int y = 4 * by; y < 4 * by + 4; ++y) {
      // The whole row is loaded before it is stored, so dst may be pred.
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * ps));
      const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), left);
      const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), right);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), _mm_packus_epi16(lo, hi));
    }
  }
}

// Per 8-sample row the rounded DCs of its two blocks, added as in IdctDc16x16AddPred_sse2.
void IdctDcFourAddPred_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                            int32_t pred_stride, const int16_t* coefs) {
  const intptr_t ds = dst_stride, ps = pred_stride;
  const __m128i zero = _mm_setzero_si128();
  for (int by = 0; by < 2; ++by) {
    // Element 0 of blocks 2 * by and 2 * by + 1: coefs[0] and coefs[16] for the upper pair,
    // coefs[32] and coefs[48] for the lower. The other 15 values of a block are not read.
    const int16_t left = static_cast<int16_t>((coefs[32 * by] + 32) >> 6);
    const int16_t right = static_cast<int16_t>((coefs[32 * by + 16] + 32) >> 6);
    const __m128i add = _mm_setr_epi16(left, left, left, left, right, right, right, right);
#pragma GCC unroll 4
    for (int y = 4 * by; y < 4 * by + 4; ++y) {
      // Load and store are 8 bytes wide, so samples to the right of the area are neither read nor
      // changed.
      const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + y * ps));
      const __m128i sum = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), add);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds), _mm_packus_epi16(sum, sum));
    }
  }
}

}  // namespace PikeCommon
