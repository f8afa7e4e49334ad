// AVX2 members of the analysis kernels: two macroblocks per 32-byte step, a last odd macroblock
// with 16-byte operations; unaligned loads throughout.
#include <immintrin.h>

#include <cstring>

#include "codec/h264/processing/vaa_calculation.h"
#include "codec/h264/processing/vaa_mb128.inc"

namespace DudoZE {
namespace {

// Per 128-bit lane, the 64-bit quadrant values of the top half (left, right) and of the bottom
// half as four 32-bit values in raster order: top left, top right, bottom left, bottom right.
inline __m256i QuadrantsOf(__m256i top, __m256i bottom) {
  const __m256i mixed = _mm256_blend_epi32(top, _mm256_slli_epi64(bottom, 32), 0xAA);
  return _mm256_shuffle_epi32(mixed, _MM_SHUFFLE(3, 1, 2, 0));
}

// The largest byte of each 64-bit quarter, in the low byte of the quarter (the rest zero).
inline __m256i MaxBytePerQuarter(__m256i m) {
  m = _mm256_max_epu8(m, _mm256_srli_epi64(m, 32));
  m = _mm256_max_epu8(m, _mm256_srli_epi64(m, 16));
  m = _mm256_max_epu8(m, _mm256_srli_epi64(m, 8));
  return _mm256_and_si256(m, _mm256_set1_epi64x(0xFF));
}

// The sum of the four 32-bit values of each 128-bit lane, in the lane's low 32 bits.
inline __m256i SumPerLane(__m256i v) {
  v = _mm256_add_epi32(v, _mm256_srli_si256(v, 8));
  return _mm256_add_epi32(v, _mm256_srli_si256(v, 4));
}

// Stores the four 32-bit values of lane 0 (and of lane 1 after them for a pair).
template <bool kPair>
inline void Store8(int32_t* dst, __m256i v) {
  if (kPair) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(v));
  }
}

// Stores the low 32 bits of lane 0 (and of lane 1 after them for a pair).
template <bool kPair>
inline void Store2(int32_t* dst, __m256i v) {
  dst[0] = _mm256_cvtsi256_si32(v);
  if (kPair) dst[1] = _mm256_extract_epi32(v, 4);
}

// Stores the low four bytes of lane 0 (and of lane 1 after them for a pair).
template <bool kPair>
inline void StoreBytes4(uint8_t* dst, __m256i v) {
  const int32_t low = _mm256_cvtsi256_si32(v);
  std::memcpy(dst, &low, 4);
  if (kPair) {
    const int32_t high = _mm256_extract_epi32(v, 4);
    std::memcpy(dst + 4, &high, 4);
  }
}

// Accumulators of one half (top or bottom eight rows) of a macroblock pair.
struct VaaHalf256 {
  __m256i sad, sumc, sumr, mad;
};

// One half's eight rows, fully unrolled with named accumulators so that they stay in registers.
template <uint32_t kOutputs, bool kPair>
inline __attribute__((always_inline)) VaaHalf256 VaaHalfRows(const uint8_t* cur, const uint8_t* ref,
                                                             intptr_t stride, __m256i* sq,
                                                             __m256i* ssd) {
  constexpr bool kVar = (kOutputs & kVaaVar) != 0;
  constexpr bool kSsd = (kOutputs & kVaaSsd) != 0;
  constexpr bool kBgd = (kOutputs & kVaaBgd) != 0;
  const __m256i zero = _mm256_setzero_si256();
  VaaHalf256 h{zero, zero, zero, zero};
#pragma GCC unroll 2
  for (int32_t y = 0; y < 8; ++y) {
    __m256i c, r;
    if (kPair) {
      c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur));
      r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref));
    } else {
      c = _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cur)));
      r = _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ref)));
    }
    cur += stride;
    ref += stride;
    h.sad = _mm256_add_epi64(h.sad, _mm256_sad_epu8(c, r));
    // The current block's sums feed only the sum and difference outputs.
    if (kVar || kBgd) h.sumc = _mm256_add_epi64(h.sumc, _mm256_sad_epu8(c, zero));
    if (kVar || kSsd) {
      const __m256i clo = _mm256_unpacklo_epi8(c, zero);
      const __m256i chi = _mm256_unpackhi_epi8(c, zero);
      if (kVar) {
        *sq = _mm256_add_epi32(
            *sq, _mm256_add_epi32(_mm256_madd_epi16(clo, clo), _mm256_madd_epi16(chi, chi)));
      }
      if (kSsd) {
        const __m256i dlo = _mm256_sub_epi16(clo, _mm256_unpacklo_epi8(r, zero));
        const __m256i dhi = _mm256_sub_epi16(chi, _mm256_unpackhi_epi8(r, zero));
        *ssd = _mm256_add_epi32(
            *ssd, _mm256_add_epi32(_mm256_madd_epi16(dlo, dlo), _mm256_madd_epi16(dhi, dhi)));
      }
    }
    if (kBgd) {
      h.sumr = _mm256_add_epi64(h.sumr, _mm256_sad_epu8(r, zero));
      h.mad = _mm256_max_epu8(h.mad,
                              _mm256_or_si256(_mm256_subs_epu8(c, r), _mm256_subs_epu8(r, c)));
    }
  }
  return h;
}

// 32-byte rows cover two macroblocks; lane 0 is the left one. A 16-byte row is the same with an
// empty second lane.
template <uint32_t kOutputs, bool kPair>
uint32_t VaaPair(const uint8_t* cur, const uint8_t* ref, int32_t stride, int32_t mb,
                 const VaaOut& out) {
  constexpr bool kVar = (kOutputs & kVaaVar) != 0;
  constexpr bool kSsd = (kOutputs & kVaaSsd) != 0;
  constexpr bool kBgd = (kOutputs & kVaaBgd) != 0;
  __m256i sq = _mm256_setzero_si256(), ssd = _mm256_setzero_si256();
  const intptr_t s = stride;
  const VaaHalf256 top = VaaHalfRows<kOutputs, kPair>(cur, ref, s, &sq, &ssd);
  const VaaHalf256 bottom = VaaHalfRows<kOutputs, kPair>(cur + 8 * s, ref + 8 * s, s, &sq, &ssd);
  const __m256i sad[2] = {top.sad, bottom.sad};
  const __m256i sumc[2] = {top.sumc, bottom.sumc};
  const __m256i sumr[2] = {top.sumr, bottom.sumr};
  const __m256i mad[2] = {top.mad, bottom.mad};
  // The outputs of both macroblocks at once: 128-bit lane k holds macroblock mb + k.
  const __m256i sads = QuadrantsOf(sad[0], sad[1]);
  if (out.sad8x8) Store8<kPair>(out.sad8x8 + 4 * mb, sads);
  if (kBgd && out.sd8x8) {
    Store8<kPair>(out.sd8x8 + 4 * mb, QuadrantsOf(_mm256_sub_epi64(sumc[0], sumr[0]),
                                                  _mm256_sub_epi64(sumc[1], sumr[1])));
    // Largest difference per quadrant, one byte per 32-bit lane, packed to four bytes.
    __m256i m = QuadrantsOf(MaxBytePerQuarter(mad[0]), MaxBytePerQuarter(mad[1]));
    m = _mm256_packus_epi32(m, m);
    m = _mm256_packus_epi16(m, m);
    StoreBytes4<kPair>(out.mad8x8 + 4 * mb, m);
  }
  if (kVar && out.sum16x16) {
    const __m256i sum = _mm256_add_epi64(sumc[0], sumc[1]);
    Store2<kPair>(out.sum16x16 + mb, _mm256_add_epi64(sum, _mm256_srli_si256(sum, 8)));
    Store2<kPair>(out.sqsum16x16 + mb, SumPerLane(sq));
  }
  if (kSsd && out.ssd16x16) Store2<kPair>(out.ssd16x16 + mb, SumPerLane(ssd));
  __m256i total = _mm256_add_epi32(sads, _mm256_srli_si256(sads, 8));
  total = _mm256_add_epi32(total, _mm256_srli_si256(total, 4));
  return static_cast<uint32_t>(_mm256_cvtsi256_si32(total)) +
         (kPair ? static_cast<uint32_t>(_mm256_extract_epi32(total, 4)) : 0u);
}

template <uint32_t kOutputs>
uint32_t VaaMacroblockRow(const uint8_t* cur, const uint8_t* ref, int32_t mb_width, int32_t stride,
                          int32_t first_mb, const VaaOut& out) {
  uint32_t total = 0;
  int32_t x = 0;
  for (; x + 1 < mb_width; x += 2)
    total += VaaPair<kOutputs, true>(cur + 16 * x, ref + 16 * x, stride, first_mb + x, out);
  if (x < mb_width) {
    total += VaaPair<kOutputs, false>(cur + 16 * x, ref + 16 * x, stride, first_mb + x, out);
  }
  return total;
}

}  // namespace
}  // namespace DudoZE

#define VAA_SUFFIX avx2
#include "codec/h264/processing/vaa_body.inc"
