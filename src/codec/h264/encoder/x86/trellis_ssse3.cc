// SSSE3 members of the CABAC trellis: absolute values and signs with pabsd, psignd and psignw.
#include <tmmintrin.h>

#include "codec/h264/encoder/x86/trellis.h"
#include "codec/h264/encoder/x86/trellis_tables.h"

namespace PikeCommon {
namespace {

inline __m128i AbsEpi32(__m128i x) { return _mm_abs_epi32(x); }

inline __m128i ApplySignEpi32(__m128i x, __m128i sign) { return _mm_sign_epi32(x, sign); }

// |d| squared exactly; the contract keeps |d| below 65536.
inline __m128i SquareLow32(__m128i d) {
  const __m128i magnitude = _mm_abs_epi32(d);
  return _mm_mul_epu32(magnitude, magnitude);
}

// A zero `sign` gives 0.
inline int16_t ApplySign16(int32_t level, int16_t sign) {
  return static_cast<int16_t>(_mm_cvtsi128_si32(
      _mm_sign_epi16(_mm_cvtsi32_si128(level), _mm_cvtsi32_si128(static_cast<uint16_t>(sign)))));
}

#include "codec/h264/encoder/x86/trellis_body.inc"

}  // namespace

MORVO_TRELLIS_DEFINE(ssse3)

}  // namespace PikeCommon
