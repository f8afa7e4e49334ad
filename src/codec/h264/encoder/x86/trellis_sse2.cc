// SSE2 members of the CABAC trellis: |x| and signs by masks, squares modulo 2^32.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/trellis.h"
#include "codec/h264/encoder/x86/trellis_tables.h"

namespace PikeCommon {
namespace {

inline __m128i AbsEpi32(__m128i x) {
  const __m128i mask = _mm_srai_epi32(x, 31);
  return _mm_sub_epi32(_mm_xor_si128(x, mask), mask);
}

inline __m128i ApplySignEpi32(__m128i x, __m128i sign) {
  const __m128i mask = _mm_srai_epi32(sign, 31);
  return _mm_sub_epi32(_mm_xor_si128(x, mask), mask);
}

inline __m128i SquareLow32(__m128i d) {
  return _mm_and_si128(_mm_mul_epu32(d, d), _mm_set_epi32(0, -1, 0, -1));
}

// A zero `sign` counts as positive.
inline int16_t ApplySign16(int32_t level, int16_t sign) {
  return static_cast<int16_t>(sign < 0 ? -level : level);
}

#include "codec/h264/encoder/x86/trellis_body.inc"

}  // namespace

MORVO_TRELLIS_DEFINE(sse2)

}  // namespace PikeCommon
