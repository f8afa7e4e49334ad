// AVX2 members of the analysis kernels: two macroblocks per 32-byte step, a last odd macroblock
// with 16-byte operations; unaligned loads throughout.
#include <immintrin.h>

#include "codec/h264/processing/vaa_calculation.h"
#include "codec/h264/processing/vaa_mb128.inc"

namespace DudoZE {
namespace {

// 32-byte rows cover two macroblocks; lane 0 is the left one. A 16-byte row is the same with an
// empty second lane.
template <uint32_t kOutputs, bool kPair>
uint32_t VaaPair(const uint8_t* cur, const uint8_t* ref, int32_t stride, int32_t mb,
                 const VaaOut& out) {
  constexpr bool kVar = (kOutputs & kVaaVar) != 0;
  constexpr bool kSsd = (kOutputs & kVaaSsd) != 0;
  constexpr bool kBgd = (kOutputs & kVaaBgd) != 0;
  const __m256i zero = _mm256_setzero_si256();
  __m256i sad[2], sumc[2], sumr[2], mad[2];
  __m256i sq = zero, ssd = zero;
  for (int32_t half = 0; half < 2; ++half) {
    sad[half] = sumc[half] = sumr[half] = mad[half] = zero;
    for (int32_t y = 0; y < 8; ++y) {
      const intptr_t offset = static_cast<intptr_t>(half * 8 + y) * stride;
      __m256i c, r;
      if (kPair) {
        c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + offset));
        r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref + offset));
      } else {
        c = _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + offset)));
        r = _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + offset)));
      }
      sad[half] = _mm256_add_epi64(sad[half], _mm256_sad_epu8(c, r));
      // The current block's sums feed only the sum and difference outputs.
      if (kVar || kBgd) sumc[half] = _mm256_add_epi64(sumc[half], _mm256_sad_epu8(c, zero));
      if (kVar || kSsd) {
        const __m256i clo = _mm256_unpacklo_epi8(c, zero);
        const __m256i chi = _mm256_unpackhi_epi8(c, zero);
        if (kVar) {
          sq = _mm256_add_epi32(
              sq, _mm256_add_epi32(_mm256_madd_epi16(clo, clo), _mm256_madd_epi16(chi, chi)));
        }
        if (kSsd) {
          const __m256i dlo = _mm256_sub_epi16(clo, _mm256_unpacklo_epi8(r, zero));
          const __m256i dhi = _mm256_sub_epi16(chi, _mm256_unpackhi_epi8(r, zero));
          ssd = _mm256_add_epi32(
              ssd, _mm256_add_epi32(_mm256_madd_epi16(dlo, dlo), _mm256_madd_epi16(dhi, dhi)));
        }
      }
      if (kBgd) {
        sumr[half] = _mm256_add_epi64(sumr[half], _mm256_sad_epu8(r, zero));
        mad[half] = _mm256_max_epu8(
            mad[half], _mm256_or_si256(_mm256_subs_epu8(c, r), _mm256_subs_epu8(r, c)));
      }
    }
  }
  uint32_t total = 0;
  for (int32_t lane = 0; lane < (kPair ? 2 : 1); ++lane) {
    const auto pick = [lane](__m256i v) {
      return lane == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
    };
    VaaAcc128 a;
    for (int32_t half = 0; half < 2; ++half) {
      a.sad[half] = pick(sad[half]);
      a.sumc[half] = pick(sumc[half]);
      a.sumr[half] = pick(sumr[half]);
      a.mad[half] = pick(mad[half]);
    }
    a.sq = pick(sq);
    a.ssd = pick(ssd);
    total += VaaFinish(a, mb + lane, out);
  }
  return total;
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
