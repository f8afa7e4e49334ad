// SSE2 8x8 scan, last non-zero and decimation score.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/scan8x8_body.inc"

namespace PikeCommon {

// SSE2 has no variable word shuffle: each output row is gathered into one register.
void ZigzagScan8x8Frame_sse2(int16_t* levels, const int16_t* coefs) {
  for (int o = 0; o < 64; o += 8) {
    const uint8_t* s = kZigzag8x8Frame + o;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + o),
                     _mm_setr_epi16(coefs[s[0]], coefs[s[1]], coefs[s[2]], coefs[s[3]], coefs[s[4]],
                                    coefs[s[5]], coefs[s[6]], coefs[s[7]]));
  }
}

int32_t CoeffLast16_sse2(const int16_t* levels) { return HighestSetBit(NonZeroMask16(levels)); }

int32_t CoeffLast64_sse2(const int16_t* levels) { return HighestSetBit(NonZeroMask64(levels)); }

int32_t DecimateScore64_sse2(const int16_t* levels) {
  // |x| > 1 exactly when x + 1 > 2 as unsigned 16-bit values (also for -32768).
  const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
  __m128i big = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + i));
    big = _mm_or_si128(big, _mm_subs_epu16(_mm_add_epi16(x, one), two));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(big, _mm_setzero_si128())) != 0xFFFF) return 9;
  return ScoreOfMask(NonZeroMask64(levels));
}

}  // namespace PikeCommon
