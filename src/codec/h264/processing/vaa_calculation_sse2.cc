// SSE2 members of the analysis kernels and the 16x16 block variance. Both planes are read with
// aligned loads: pointers and stride multiples of 16.
#include <emmintrin.h>

#include "codec/h264/processing/vaa_calculation.h"
#include "codec/h264/processing/vaa_mb128.inc"

namespace DudoZE {
namespace {

// Builds every requested output of one macroblock in a single pass over its sixteen rows. kOutputs
// is a template argument, so each kernel variant keeps only the accumulators it asks for; the SAD
// is gathered in all of them. The totals stay in vector form until VaaFinish takes them together
// with the macroblock index.
template <uint32_t kOutputs>
uint32_t VaaMacroblock(const uint8_t* cur, const uint8_t* ref, int32_t stride, int32_t mb,
                       const VaaOut& out) {
  constexpr bool kVar = (kOutputs & kVaaVar) != 0;
  constexpr bool kSsd = (kOutputs & kVaaSsd) != 0;
  constexpr bool kBgd = (kOutputs & kVaaBgd) != 0;
  const __m128i zero = _mm_setzero_si128();
  VaaAcc128 a;
  a.sq = a.ssd = zero;
  // _mm_sad_epu8 gives one sum for each eight bytes, so a row yields a left and a right value.
  // Keeping the upper and lower eight rows apart turns these into the four 8x8 quadrants.
  for (int32_t half = 0; half < 2; ++half) {
    a.sad[half] = a.sumc[half] = a.sumr[half] = a.mad[half] = zero;
    for (int32_t y = 0; y < 8; ++y) {
      const intptr_t offset = static_cast<intptr_t>(half * 8 + y) * stride;
      const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(cur + offset));
      const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(ref + offset));
      a.sad[half] = _mm_add_epi64(a.sad[half], _mm_sad_epu8(c, r));
      // The current block's sums feed only the sum and difference outputs.
      if (kVar || kBgd) a.sumc[half] = _mm_add_epi64(a.sumc[half], _mm_sad_epu8(c, zero));
      if (kVar || kSsd) {
        const __m128i clo = _mm_unpacklo_epi8(c, zero);
        const __m128i chi = _mm_unpackhi_epi8(c, zero);
        if (kVar) {
          // Each 32-bit lane takes four squares a row, at most 64 * 255 * 255 = 4161600 after
          // sixteen rows, so the lanes cannot overflow.
          a.sq = _mm_add_epi32(a.sq,
                               _mm_add_epi32(_mm_madd_epi16(clo, clo), _mm_madd_epi16(chi, chi)));
        }
        if (kSsd) {
          const __m128i dlo = _mm_sub_epi16(clo, _mm_unpacklo_epi8(r, zero));
          const __m128i dhi = _mm_sub_epi16(chi, _mm_unpackhi_epi8(r, zero));
          a.ssd = _mm_add_epi32(a.ssd,
                                _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi)));
        }
      }
      if (kBgd) {
        a.sumr[half] = _mm_add_epi64(a.sumr[half], _mm_sad_epu8(r, zero));
        // One of the two saturating subtractions is zero for each byte, so the OR is the absolute
        // difference: 4 and 10 give 0 | 6 = 6.
        a.mad[half] =
            _mm_max_epu8(a.mad[half], _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c)));
      }
    }
  }
  return VaaFinish(a, mb, out);
}

template <uint32_t kOutputs>
uint32_t VaaMacroblockRow(const uint8_t* cur, const uint8_t* ref, int32_t mb_width, int32_t stride,
                          int32_t first_mb, const VaaOut& out) {
  uint32_t total = 0;
  for (int32_t x = 0; x < mb_width; ++x)
    total += VaaMacroblock<kOutputs>(cur + 16 * x, ref + 16 * x, stride, first_mb + x, out);
  return total;
}

}  // namespace
}  // namespace DudoZE

#define VAA_SUFFIX sse2
#include "codec/h264/processing/vaa_body.inc"

namespace DudoZE {

// Both measures are a mean of squares less the square of a mean over 256 samples: the motion index
// on the absolute differences, the texture index on cur alone.
void SampleVariance16x16_sse2(const uint8_t* ref, int32_t ref_stride, const uint8_t* cur,
                              int32_t cur_stride, VpMotionTextureUnit* out) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sad = zero, sum = zero, ssd = zero, sq = zero;
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(ref + y * ref_stride));
    const __m128i q = _mm_load_si128(reinterpret_cast<const __m128i*>(cur + y * cur_stride));
    const __m128i d = _mm_or_si128(_mm_subs_epu8(p, q), _mm_subs_epu8(q, p));
    sad = _mm_add_epi64(sad, _mm_sad_epu8(d, zero));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(q, zero));
    const __m128i dlo = _mm_unpacklo_epi8(d, zero), dhi = _mm_unpackhi_epi8(d, zero);
    const __m128i qlo = _mm_unpacklo_epi8(q, zero), qhi = _mm_unpackhi_epi8(q, zero);
    ssd = _mm_add_epi32(ssd, _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi)));
    sq = _mm_add_epi32(sq, _mm_add_epi32(_mm_madd_epi16(qlo, qlo), _mm_madd_epi16(qhi, qhi)));
  }
  const uint32_t sad_mean = static_cast<uint32_t>(Low64(sad) + High64(sad)) >> 8;
  const uint32_t sum_mean = static_cast<uint32_t>(Low64(sum) + High64(sum)) >> 8;
  // The shifts by 8 divide by 256 and drop the fraction. The unsigned subtraction cannot wrap,
  // because the square of the rounded-down mean never exceeds the rounded-down mean of the
  // squares.
  out->uiMotionIndex = (static_cast<uint32_t>(Sum32x4(ssd)) >> 8) - sad_mean * sad_mean;
  out->uiTextureIndex = (static_cast<uint32_t>(Sum32x4(sq)) >> 8) - sum_mean * sum_mean;
}

}  // namespace DudoZE
