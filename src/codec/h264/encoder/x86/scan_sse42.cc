// SSE4.2 non-zero count: one population count of the non-zero byte mask.
#include <nmmintrin.h>

#include "codec/h264/encoder/x86/scan.h"

namespace PikeCommon {

int32_t NonZeroCount4x4_sse42(const int16_t* coefs) {
  const __m128i bytes =
      _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + 8)));
  const uint32_t zero =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
  return 16 - _mm_popcnt_u32(zero);
}

}  // namespace PikeCommon
