// AVX2 4x4 transforms. The single-block members run the 128-bit body with VEX encoding; the
// four-block members hold row y of all four blocks of the 8x8 area in one register (two blocks
// per 128-bit lane) and run the same passes on all four at once.
#include <immintrin.h>

#include <cstdlib>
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
// same passes as Forward4x4 on every block. Afterwards r[y] holds coefficient row y (values
// 4y..4y+3) of blocks 0 and 1 in lane 0 and of blocks 2 and 3 in lane 1. Always inlined: as a
// call its four rows go through memory.
// The forward 4x4 transform of the blocks whose rows r holds: each pass after a transpose.
__attribute__((always_inline)) inline void ForwardFour(__m256i r[4]) {
  TransposeFour(r);
  ForwardPass(r);
  TransposeFour(r);
  ForwardPass(r);
}

// The inverse 4x4 transform of the blocks whose rows r holds, in the layout ForwardFour leaves.
__attribute__((always_inline)) inline void InverseFour(__m256i r[4]) {
  TransposeFour(r);
  InversePass(r);
  TransposeFour(r);
  InversePass(r);
}

__attribute__((always_inline)) inline void DctFourRows(__m256i r[4], const uint8_t* a, intptr_t as,
                                                       const uint8_t* b, intptr_t bs) {
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) r[y] = _mm256_sub_epi16(LoadRowPair(a, as, y), LoadRowPair(b, bs, y));
  ForwardFour(r);
}

// Strip s (rows 4s..4s+3) of a 16x16 area, one 16-byte load per row and operand: the forward
// transform of a - b, blocks x = 0 and 1 of the strip in lane 0, blocks 2 and 3 in lane 1.
__attribute__((always_inline)) inline void DctStrip16(__m256i r[4], const uint8_t* a, intptr_t as,
                                                      const uint8_t* b, intptr_t bs, int s) {
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) {
    const intptr_t row = 4 * s + y;
    r[y] = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + row * as))),
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + row * bs))));
  }
  ForwardFour(r);
}

// The coefficient rows of DctFourRows regrouped by block: block[i] holds block i's 16
// coefficients (blocks 0 and 1 from the upper lane, 2 and 3 from the lower).
inline void FourBlocks(const __m256i r[4], __m256i block[4]) {
  // Rows 0-1 and 2-3 of the left blocks (0 and 2) and of the right ones (1 and 3).
  const __m256i left01 = _mm256_unpacklo_epi64(r[0], r[1]);
  const __m256i left23 = _mm256_unpacklo_epi64(r[2], r[3]);
  const __m256i right01 = _mm256_unpackhi_epi64(r[0], r[1]);
  const __m256i right23 = _mm256_unpackhi_epi64(r[2], r[3]);
  block[0] = _mm256_permute2x128_si256(left01, left23, 0x20);
  block[1] = _mm256_permute2x128_si256(right01, right23, 0x20);
  block[2] = _mm256_permute2x128_si256(left01, left23, 0x31);
  block[3] = _mm256_permute2x128_si256(right01, right23, 0x31);
}

// Blocks 0 and 1 at upper and upper + 16, blocks 2 and 3 at lower and lower + 16.
inline void StoreFourBlocks(int16_t* upper, int16_t* lower, const __m256i r[4]) {
  __m256i block[4];
  FourBlocks(r, block);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(upper), block[0]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(upper + 16), block[1]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lower), block[2]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lower + 16), block[3]);
}

inline void DctFour(int16_t* coefs, const uint8_t* a, intptr_t as, const uint8_t* b, intptr_t bs) {
  __m256i r[4];
  DctFourRows(r, a, as, b, bs);
  StoreFourBlocks(coefs, coefs + 32, r);
}

// The reverse of StoreFourBlocks: r[y] gets coefficient row y of blocks 0 and 1 (at upper and
// upper + 16) in lane 0 and of blocks 2 and 3 (at lower and lower + 16) in lane 1.
inline void LoadFourBlocks(__m256i r[4], const int16_t* upper, const int16_t* lower) {
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + 16));
  const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower));
  const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + 16));
  // Rows 0-1 (then 2-3) of the left blocks 0 and 2, and of the right blocks 1 and 3.
  const __m256i left01 = _mm256_permute2x128_si256(b0, b2, 0x20);
  const __m256i right01 = _mm256_permute2x128_si256(b1, b3, 0x20);
  const __m256i left23 = _mm256_permute2x128_si256(b0, b2, 0x31);
  const __m256i right23 = _mm256_permute2x128_si256(b1, b3, 0x31);
  r[0] = _mm256_unpacklo_epi64(left01, right01);
  r[1] = _mm256_unpackhi_epi64(left01, right01);
  r[2] = _mm256_unpacklo_epi64(left23, right23);
  r[3] = _mm256_unpackhi_epi64(left23, right23);
}

// The inverse of the four blocks of an 8x8 area in the same layout as DctFour, added to the
// prediction; all eight prediction rows are read before any destination row is written (dst may
// be pred).
inline void IdctAddFour(uint8_t* dst, intptr_t ds, const uint8_t* pred, intptr_t ps,
                        const int16_t* coefs) {
  __m256i r[4];
  LoadFourBlocks(r, coefs, coefs + 32);
  InverseFour(r);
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

// The quantised magnitudes of the rows DctFourRows leaves: row y takes entries 4 (y & 1) to
// 4 (y & 1) + 3 of the eight-entry rounding and multiplier rows, as QuantBlock4x4 does.
inline void QuantMagnitudes(__m256i r[4], const int16_t* rounding, const int16_t* mf) {
  const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rounding));
  const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf));
  const __m256i f_even = _mm256_broadcastq_epi64(f);
  const __m256i f_odd = _mm256_broadcastq_epi64(_mm_unpackhi_epi64(f, f));
  const __m256i m_even = _mm256_broadcastq_epi64(m);
  const __m256i m_odd = _mm256_broadcastq_epi64(_mm_unpackhi_epi64(m, m));
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) {
    const __m256i magnitude = _mm256_abs_epi16(r[y]);
    r[y] = _mm256_mulhi_epu16(_mm256_adds_epu16(magnitude, (y & 1) ? f_odd : f_even),
                              (y & 1) ? m_odd : m_even);
  }
}

inline bool AnyAboveOne(const __m256i q[4]) {
  const __m256i m = _mm256_max_epu16(_mm256_max_epu16(q[0], q[1]), _mm256_max_epu16(q[2], q[3]));
  const __m256i above = _mm256_subs_epu16(m, _mm256_set1_epi16(1));
  return !_mm256_testz_si256(above, above);
}

// The non-zero positions of the four quantised blocks in zigzag scan order, one bit per scan
// position: blocks 0 and 2 in the low and high halves of *left, blocks 1 and 3 in *right.
inline void ZigzagMasks(const __m256i q[4], uint32_t* left, uint32_t* right) {
  const __m256i zero = _mm256_setzero_si256();
  // Bytes 0xFF at zeros; dwords per lane: row y of the left block, of the right one, row y + 1 of
  // the left block, of the right one.
  const __m256i z01 =
      _mm256_packs_epi16(_mm256_cmpeq_epi16(q[0], zero), _mm256_cmpeq_epi16(q[1], zero));
  const __m256i z23 =
      _mm256_packs_epi16(_mm256_cmpeq_epi16(q[2], zero), _mm256_cmpeq_epi16(q[3], zero));
  // Rows grouped by block, then whole blocks in raster order.
  const __m256i s01 = _mm256_shuffle_epi32(z01, 0xD8);
  const __m256i s23 = _mm256_shuffle_epi32(z23, 0xD8);
  const __m256i zigzag = _mm256_setr_epi8(0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15, 0,
                                          1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15);
  const __m256i l = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(s01, s23), zigzag);
  const __m256i r = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(s01, s23), zigzag);
  *left = ~static_cast<uint32_t>(_mm256_movemask_epi8(l));
  *right = ~static_cast<uint32_t>(_mm256_movemask_epi8(r));
}

// The zero-run score of a block of levels of magnitude 1 from the mask of its non-zero scan
// positions: per level, the score of the run of zeros directly below it.
inline int32_t RunScoreOfMask(uint32_t mask) {
  static constexpr uint8_t kRunScore[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int32_t score = 0;
  int32_t below = -1;
  while (mask != 0) {
    const int32_t i = __builtin_ctz(mask);
    score += kRunScore[i - 1 - below];
    below = i;
    mask &= mask - 1;
  }
  return score;
}

}  // namespace

int32_t SkipScoreFour4x4_avx2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  __m256i r[4];
  DctFourRows(r, src, src_stride, pred, pred_stride);
  QuantMagnitudes(r, rounding, mf);
  if (AnyAboveOne(r)) return -1;
  uint32_t left, right;
  ZigzagMasks(r, &left, &right);
  if ((left | right) == 0) return 0;
  return RunScoreOfMask(left & 0xFFFF) + RunScoreOfMask(left >> 16) +
         RunScoreOfMask(right & 0xFFFF) + RunScoreOfMask(right >> 16);
}

// By the strips of DctStrip16. The result does not depend on the order of the blocks: -1 once
// any level is above 1 or the scores add up to more than 5, the sum otherwise.
int32_t SkipScoreLuma16x16_avx2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  const intptr_t ss = src_stride;
  const intptr_t ps = pred_stride;
  int32_t score = 0;
  for (int s = 0; s < 4; ++s) {
    __m256i r[4];
    DctStrip16(r, src, ss, pred, ps, s);
    QuantMagnitudes(r, rounding, mf);
    if (AnyAboveOne(r)) return -1;
    uint32_t left, right;
    ZigzagMasks(r, &left, &right);
    if ((left | right) != 0) {
      score += RunScoreOfMask(left & 0xFFFF) + RunScoreOfMask(left >> 16) +
               RunScoreOfMask(right & 0xFFFF) + RunScoreOfMask(right >> 16);
      if (score > 5) return -1;
    }
  }
  return score;
}

int32_t SkipScoreChroma8x8_avx2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  __m256i r[4];
  DctFourRows(r, src, src_stride, pred, pred_stride);
  // The 2x2 Hadamard of the four DCs in 16-bit sums against the level-1 threshold.
  const int16_t d0 = static_cast<int16_t>(_mm256_extract_epi16(r[0], 0));
  const int16_t d1 = static_cast<int16_t>(_mm256_extract_epi16(r[0], 4));
  const int16_t d2 = static_cast<int16_t>(_mm256_extract_epi16(r[0], 8));
  const int16_t d3 = static_cast<int16_t>(_mm256_extract_epi16(r[0], 12));
  const int16_t h[4] = {
      static_cast<int16_t>(d0 + d1 + d2 + d3), static_cast<int16_t>(d0 - d1 + d2 - d3),
      static_cast<int16_t>(d0 + d1 - d2 - d3), static_cast<int16_t>(d0 - d1 - d2 + d3)};
  const int16_t dc_rounding = static_cast<int16_t>(2 * rounding[0]);
  const int16_t dc_mf = static_cast<int16_t>(mf[0] >> 1);
  const int16_t threshold = static_cast<int16_t>(65535 / dc_mf - dc_rounding);
  for (int k = 0; k < 4; ++k)
    if (std::abs(h[k]) > threshold) return -1;
  QuantMagnitudes(r, rounding, mf);
  if (AnyAboveOne(r)) return -1;
  uint32_t left, right;
  ZigzagMasks(r, &left, &right);
  // The AC scan leaves out scan position 0.
  left &= 0xFFFEFFFEu;
  right &= 0xFFFEFFFEu;
  if ((left | right) == 0) return 0;
  return RunScoreOfMask((left & 0xFFFF) >> 1) + RunScoreOfMask(left >> 17) +
         RunScoreOfMask((right & 0xFFFF) >> 1) + RunScoreOfMask(right >> 17);
}

void ResidualDct4x4_avx2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                         int32_t b_stride) {
  Dct4x4(coefs, a, a_stride, b, b_stride);
}

void ResidualDctFour4x4_avx2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                             int32_t b_stride) {
  DctFour(coefs, a, a_stride, b, b_stride);
}

// A 16x16 area as four strips of four rows: one 16-byte row load per row and operand puts the
// strip's four blocks in the layout of DctFourRows (two blocks per lane), so the same passes
// apply; the blocks are stored to their quadrants' positions.
void ResidualDct16x16_avx2(int16_t* coefs, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                           int32_t b_stride) {
  const intptr_t as = a_stride;
  const intptr_t bs = b_stride;
  for (int s = 0; s < 4; ++s) {
    __m256i r[4];
    DctStrip16(r, a, as, b, bs, s);
    // Lane 0 holds blocks x = 0 (left) and 1 (right) of the strip, lane 1 blocks 2 and 3. Block
    // (x, s) is block (x & 1) + 2 (s & 1) of quadrant (x >> 1) + 2 (s >> 1).
    int16_t* out = coefs + 128 * (s >> 1) + 32 * (s & 1);
    StoreFourBlocks(out, out + 64, r);
  }
}

void IdctResAddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                         const int16_t* coefs) {
  IdctAdd4x4(dst, dst_stride, pred, pred_stride, coefs);
}

void IdctFourResAddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* coefs) {
  IdctAddFour(dst, dst_stride, pred, pred_stride, coefs);
}

// The inverse by the strips of ResidualDct16x16_avx2: each strip's four prediction rows are read
// (16 bytes each) before its rows are written, so the destination may be the prediction.
void Idct16x16ResAddPred_avx2(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* coefs) {
  const intptr_t ds = dst_stride;
  const intptr_t ps = pred_stride;
  const __m256i rounding = _mm256_set1_epi16(32);
  for (int s = 0; s < 4; ++s) {
    const int16_t* in = coefs + 128 * (s >> 1) + 32 * (s & 1);
    // Lane 0: blocks x = 0 and 1 of the strip, lane 1: blocks 2 and 3.
    __m256i r[4];
    LoadFourBlocks(r, in, in + 64);
    InverseFour(r);
    __m256i p[4];
#pragma GCC unroll 4
    for (int y = 0; y < 4; ++y) {
      p[y] = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + (4 * s + y) * ps)));
    }
#pragma GCC unroll 4
    for (int y = 0; y < 4; ++y) {
      const __m256i residual = _mm256_srai_epi16(_mm256_add_epi16(r[y], rounding), 6);
      const __m256i sum = _mm256_adds_epi16(p[y], residual);
      const __m128i bytes =
          _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (4 * s + y) * ds), bytes);
    }
  }
}

// One chroma plane: DctFour's four blocks kept in registers, the 2x2 Hadamard of their DCs from
// whole-register sums (only element 0 of each is used), its quantisation as
// ChromaDcHadamardQuant_mmx does, then the AC quantisation with the DCs cleared as
// QuantFourBlocks4x4Max_avx2 does.
int32_t ChromaPlaneQuant_avx2(int16_t* coefs, const uint8_t* src, int32_t src_stride,
                              const uint8_t* pred, int32_t pred_stride, int16_t dc_rounding,
                              int16_t dc_mf, const int16_t* rounding, const int16_t* mf,
                              int16_t* dc_levels, int16_t* dc_copy, int16_t* max) {
  __m256i r[4];
  DctFourRows(r, src, src_stride, pred, pred_stride);
  __m256i block[4];
  FourBlocks(r, block);

  const __m256i s01 = _mm256_add_epi16(block[0], block[1]);
  const __m256i d01 = _mm256_sub_epi16(block[0], block[1]);
  const __m256i s23 = _mm256_add_epi16(block[2], block[3]);
  const __m256i d23 = _mm256_sub_epi16(block[2], block[3]);
  // Lanes 0..3: d0+d1+d2+d3, d0-d1+d2-d3, d0+d1-d2-d3, d0-d1-d2+d3.
  const __m128i h01 = _mm_unpacklo_epi16(_mm256_castsi256_si128(_mm256_add_epi16(s01, s23)),
                                         _mm256_castsi256_si128(_mm256_add_epi16(d01, d23)));
  const __m128i h23 = _mm_unpacklo_epi16(_mm256_castsi256_si128(_mm256_sub_epi16(s01, s23)),
                                         _mm256_castsi256_si128(_mm256_sub_epi16(d01, d23)));
  const __m128i h = _mm_unpacklo_epi32(h01, h23);
  const __m128i sign = _mm_srai_epi16(h, 15);
  const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(h, sign), sign);
  const __m128i dq = _mm_sub_epi16(
      _mm_xor_si128(_mm_mulhi_epu16(_mm_adds_epu16(magnitude, _mm_set1_epi16(dc_rounding)),
                                    _mm_set1_epi16(dc_mf)),
                    sign),
      sign);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dc_levels), dq);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dc_copy), dq);
  // One mask bit per zero lane among lanes 0..3 (bits 0, 2, 4, 6), summed in place.
  const uint32_t zero = static_cast<uint32_t>(
                            _mm_movemask_epi8(_mm_cmpeq_epi16(dq, _mm_setzero_si128()))) &
                        0x55u;
  const uint32_t pairs = (zero & 0x33u) + ((zero >> 2) & 0x33u);
  const int32_t dc_count = 4 - static_cast<int32_t>((pairs & 0xFu) + (pairs >> 4));

  const __m256i f =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rounding)));
  const __m256i m =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mf)));
  const __m256i no_dc =
      _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i sign_bits = _mm256_set1_epi16(0x7FFF);
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m256i x = _mm256_and_si256(block[k], no_dc);
    const __m256i q = _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(x), f), m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefs + 16 * k),
                        _mm256_sign_epi16(q, _mm256_or_si256(x, sign_bits)));
    const __m128i top = _mm_max_epu16(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    const __m128i flipped = _mm_xor_si128(top, _mm_set1_epi16(0x7FFF));
    max[k] = static_cast<int16_t>(0x7FFF ^ _mm_cvtsi128_si32(_mm_minpos_epu16(flipped)));
  }
  return dc_count;
}

}  // namespace PikeCommon
